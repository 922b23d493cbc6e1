# Shared by the demo's test scripts: a file for the demo's output, removed on exit, and fail(),
# which shows that output beside the reason.
out=$(mktemp)
trap 'rm -f "$out"' EXIT

fail() {
  echo "FAIL: $1"
  echo "--- output of drovane-demo ---"
  cat "$out"
  exit 1
}
