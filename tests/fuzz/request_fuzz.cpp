// The client's request handling: each frame goes through the reader's checks (a JSON object, or
// the session ends) and the dispatcher's `respond` against a simulated base. Frames are separated
// by NUL bytes, which JSON text never holds; "@U" in a frame stands for the upload id the last
// map_begin was given, so that chunks and commits reach a staged upload.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/sha256.hpp"
#include "common/startup.hpp"
#include "common/text.hpp"
#include "device/device.hpp"
#include "session/client_side.hpp"
#include "session/controller.hpp"
#include "session/procedures.hpp"
#include "session/relay_link.hpp"

namespace drovane {
namespace {

constexpr char kSerial[] = "SER123";
constexpr std::size_t kMaxFrames = 16;
constexpr std::size_t kMaxErrorText = 500;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "request handling: %s\n", what.c_str());
  std::abort();
}

// A base with one SD card and room to spare that carries out whatever it is asked, and remembers
// the file pushed last so that its size and digest read back.
class FuzzBase : public Device {
 public:
  FuzzBase() : Device(std::filesystem::path("/nonexistent/adb")) {}

  Task<std::string> run(std::vector<std::string> args, double) override {
    if (args.size() == 2 && args[0] == "-d" && args[1] == "get-serialno")
      co_return kSerial;
    if (args.size() == 5 && args[2] == "push") {
      pushed_size_ = std::to_string(std::filesystem::file_size(args[3]));
      pushed_digest_ = sha256_file(args[3]);
      co_return "1 file pushed.";
    }
    if (args.size() < 4 || args[2] != "shell")
      throw OperationError("unexpected command", 1);
    std::string command = args[3];
    for (std::size_t i = 4; i < args.size(); ++i)
      command += " " + args[i];
    co_return shell(command);
  }

 private:
  std::string shell(const std::string& command) {
    const auto starts = [&](std::string_view prefix) { return command.starts_with(prefix); };
    if (starts("pm path "))
      return "package:/system/priv-app/Base/Base.apk";
    if (starts("getprop "))
      return "11";
    if (starts("df -h "))
      return "Filesystem Size Used Avail Use% Mounted on\n/dev/fuse 25G 3G 22G 12% /";
    if (starts("ls -1 /storage"))
      return "emulated\nself\n1234-ABCD";
    if (starts("df -k "))
      return "Filesystem 1K-blocks Used Available Use% Mounted on\n"
             "/dev/fuse 30000000 1000000 29000000 4% /storage/1234-ABCD";
    if (starts("stat -c %s "))
      return pushed_size_;
    if (starts("sha256sum "))
      return pushed_digest_ + "  " + command.substr(10);
    if (starts("mkdir -p ") || starts("if [ -e ") || starts("mv -n ") || starts("rm -f "))
      return "";
    throw OperationError("unexpected shell command", 1);
  }

  std::string pushed_size_ = "0";
  std::string pushed_digest_;
};

// Keeps what the dispatcher sends.
class RecordingSocket : public RelaySocket {
 public:
  std::vector<std::string> binary;

  Task<RelayFrame> receive() override { co_return RelayFrame{}; }
  Task<void> send_text(std::string) override { throw std::logic_error("no text from a request"); }
  Task<void> send_binary(std::string data) override {
    binary.push_back(std::move(data));
    co_return;
  }
  Task<void> close() override { co_return; }
};

void check_text(const std::string& text, const char* what) {
  if (decode_utf8(text) != text)
    fail(std::string(what) + " is not valid UTF-8");
  if (code_points(text) > kMaxErrorText)
    fail(std::string(what) + " is longer than 500 characters");
}

// Progress events first, then the reply: the request's id and exactly one of result or error.
void check_sent(const std::vector<std::string>& sent, const Json& id) {
  if (sent.empty())
    fail("no reply");
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto frame = parse_json(sent[i]);
    if (!frame || !frame->is_object())
      fail("a frame that is not a JSON object: " + sent[i]);
    if (i + 1 < sent.size()) {
      if (frame->value("event", "") != "progress")
        fail("a frame before the reply that is not a progress event: " + sent[i]);
      continue;
    }
    if (!frame->contains("id") || (*frame)["id"] != id)
      fail("a reply under another id: " + sent[i]);
    if (frame->contains("result") == frame->contains("error"))
      fail("a reply without exactly one of result and error: " + sent[i]);
    if (frame->contains("error")) {
      if (!(*frame)["error"].is_string())
        fail("an error that is not a text: " + sent[i]);
      check_text((*frame)["error"].get<std::string>(), "the reply's error");
    }
  }
}

std::vector<std::string> frames_of(std::string_view input) {
  std::vector<std::string> frames;
  while (frames.size() < kMaxFrames) {
    const auto end = input.find('\0');
    frames.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos)
      break;
    input.remove_prefix(end + 1);
  }
  return frames;
}

void substitute_upload(std::string& frame, const std::string& upload_id) {
  for (auto at = frame.find("\"@U\""); at != std::string::npos; at = frame.find("\"@U\"", at))
    frame.replace(at, 4, "\"" + upload_id + "\"");
}

void run_one(std::string_view input) {
  auto device = std::make_shared<FuzzBase>();
  std::atomic<bool> ready{false};
  std::vector<std::pair<std::string, Json>> events;
  const Emit emit = [&events](const std::string& kind, const Json& data) {
    events.emplace_back(kind, data);
  };
  SessionController controller("client", emit, device, "http://127.0.0.1:9/remote/",
                               SessionSettings{}, operator_procedures(), ready);
  run_blocking(device->detect());
  controller.approved = true;
  ready = true;
  controller.client = std::make_unique<ClientSide>(device, controller.emit, SessionSettings{});
  controller.catalogue = controller.client->catalogue();

  std::string upload_id = "0";
  RecordingSocket ws;
  for (std::string& frame : frames_of(input)) {
    substitute_upload(frame, upload_id);
    auto request = parse_json(frame);
    if (!request || !request->is_object())
      break;  // the reader ends the session
    const Json id = request->value("id", Json());
    ws.binary.clear();
    events.clear();
    try {
      run_blocking(controller.respond(ws, std::move(*request)));
    } catch (const ValidationError&) {
      // An unusable id ends the session without a reply.
      if (!ws.binary.empty())
        fail("a reply to a request whose id was refused");
      break;
    }
    check_sent(ws.binary, id);
    for (const auto& [kind, data] : events) {
      if (kind == "error")
        check_text(data.get<std::string>(), "the error event");
    }
    const auto reply = parse_json(ws.binary.back());
    if (reply && reply->contains("result") && (*reply)["result"].is_object()) {
      const Json& result = (*reply)["result"];
      if (result.contains("upload_id") && result["upload_id"].is_string())
        upload_id = result["upload_id"].get<std::string>();
    }
  }
  controller.client.reset();
}

}  // namespace
}  // namespace drovane

// As every entry point does: libzip's mktime per entry would otherwise reread the zone file.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  drovane::pin_time_zone();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  drovane::run_one(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
