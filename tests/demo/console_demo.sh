#!/bin/sh
# drovane-demo in the console: every step passes, and what it prints reads as Polish: decimal
# commas, labelled device fields instead of raw keys or the base's df table, and the rates of its
# summaries agreeing with the ones its progress bars showed.
#   console_demo.sh DEMO
set -u
demo=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT

fail() {
  echo "FAIL: $1"
  echo "--- output of drovane-demo ---"
  cat "$out"
  exit 1
}

"$demo" >"$out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
grep -q "Wszystkie kroki sprawdzone" "$out" || fail "no final verdict"
grep -Eq '^ *(serial|model|android|manufacturer|storage): ' "$out" && fail "raw device fields"
grep -q "Filesystem" "$out" && fail "the base's df table"
grep -q '"connection"' "$out" && fail "a raw JSON reply"
grep -Eq '[0-9]\.[0-9]+ ?(MB|s\)|s$|%)' "$out" && fail "a decimal point where Polish writes a comma"
grep -q "Numer: " "$out" || fail "no labelled serial"
grep -Eq "Pamięć wewnętrzna: wolne [0-9,]+ [KMGT]B z " "$out" || fail "no storage line"
python3 - "$out" <<'PY' || fail "summary rates differ from the bars'"
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
def number(s):
    return float(s.replace(",", "."))
bars = [number(m) for m in re.findall(r"\] 100,0%\s+([0-9]+,[0-9]) MB/s", text)]
summaries = [number(m) for m in re.findall(r"(?:przesyłanie do|pobieranie od) klienta ([0-9]+,[0-9]) MB/s", text)]
if not bars or len(summaries) < 2:
    sys.exit(1)
# Each summary is the rate of its own bars: within their range, give or take the rounding.
if not all(min(bars) * 0.8 <= s <= max(bars) * 1.2 for s in summaries):
    sys.exit(1)
PY
cat "$out"
