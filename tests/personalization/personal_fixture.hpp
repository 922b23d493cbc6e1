#pragma once

// The personalization receiver against a scripted device: the fixture its tests share.

#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/ids.hpp"
#include "common/sha256.hpp"
#include "maps/maps.hpp"
#include "maps/run_stoppable.hpp"
#include "personalization/asset_fixtures.hpp"
#include "personalization/personalization_receiver.hpp"
#include "support/scripted_device.hpp"
#include "support/zip_fixture.hpp"

namespace drovane::testing {

using Step = ScriptedDevice::Step;

constexpr char kSerial[] = "SER1";
constexpr char kWallpaper[] = "/data/system/users/0/wallpaper";
constexpr char kWallpaperFolder[] = "/data/system/users/0";
constexpr char kAnimation[] = "/system/media/bootanimation.zip";
constexpr char kWallpaperContext[] = "u:object_r:wallpaper_file:s0";
constexpr char kSystemContext[] = "u:object_r:system_file:s0";
constexpr char kBootId[] = "cat /proc/sys/kernel/random/boot_id";
constexpr char kBootA[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr char kBootB[] = "9A8B7C6D-5E4F-3021-1203-F4E5D6C7B8A9";
constexpr char kNotBack[] =
    "Baza nie wróciła przez USB w ciągu 3 minut. Sprawdź zasilanie i kabel.";
constexpr char kNoSet[] = "Brak kompletu potwierdzonych zmian do restartu.";

// A scripted device that takes every write probe's fresh name as "{probe}", noting the names.
class ProbingDevice : public ScriptedDevice {
 public:
  static constexpr char kProbeStem[] = "/system/media/.drovane-write-test-";

  Task<std::string> run(std::vector<std::string> args, double timeout_seconds) override {
    for (auto& arg : args) {
      for (auto at = arg.find(kProbeStem); at != std::string::npos; at = arg.find(kProbeStem)) {
        const auto start = at + std::strlen(kProbeStem);
        const std::string name = arg.substr(start, 32);
        if (probes.empty() || probes.back() != name)
          probes.push_back(name);
        arg.replace(at, std::strlen(kProbeStem) + 32, "{probe}");
      }
    }
    return ScriptedDevice::run(std::move(args), timeout_seconds);
  }

  static std::string probe_line() {
    return "if ( set -C; : > {probe} ) 2>/dev/null; then rm -f {probe} && echo writable; else "
           "echo readonly; fi";
  }

  // The name of each probe, in order.
  std::vector<std::string> probes;
};

// The receiver with this computer's free space under the test's control.
class TestPersonalReceiver : public PersonalizationReceiver {
 public:
  using PersonalizationReceiver::PersonalizationReceiver;
  std::uintmax_t free_here = std::numeric_limits<std::uintmax_t>::max();
  std::uintmax_t free_for_backup = std::numeric_limits<std::uintmax_t>::max();

 protected:
  std::uintmax_t local_free() const override { return free_here; }
  std::uintmax_t free_space_at(const std::filesystem::path&) const override {
    return free_for_backup;
  }
};

struct Event {
  std::string kind;
  Json data;
  bool operator==(const Event&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << e.kind << ' ' << e.data.dump();
}

inline Task<void> note_report(std::vector<Event>* events,
                              std::function<void(const std::string&)>* hook, std::string text) {
  events->push_back({"report", text});
  if (*hook)
    (*hook)(text);
  co_return;
}

inline std::string df_line(const std::string& mount, std::int64_t available_kib) {
  return "Filesystem     1K-blocks    Used Available Use% Mounted on\n"
         "/dev/block/dm-5 24000000 4000000 " +
         std::to_string(available_kib) + "   2% " + mount + "\n";
}

// A small wallpaper and a small boot animation that pass the local checks.
inline std::string wallpaper_bytes(std::uint32_t side = 64) {
  return png(side, side);
}

inline std::string animation_bytes(std::uint32_t width = 320) {
  return raw_zip({RawEntry{"desc.txt", std::to_string(width) + " 240 30\np 1 0 part0\n"},
                  RawEntry{"part0/", ""}, RawEntry{"part0/00001.png", png(width, 240)}});
}

// The system's LOCALAPPDATA pointed at a fresh folder for the length of a test.
class OwnAppData {
 public:
  OwnAppData() {
    if (const char* previous = std::getenv("LOCALAPPDATA"))
      previous_ = previous;
    setenv("LOCALAPPDATA", folder_.path().c_str(), 1);
  }
  ~OwnAppData() {
    if (previous_) {
      setenv("LOCALAPPDATA", previous_->c_str(), 1);
    } else {
      unsetenv("LOCALAPPDATA");
    }
  }
  OwnAppData(const OwnAppData&) = delete;
  OwnAppData& operator=(const OwnAppData&) = delete;
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  TempDir folder_;
  std::optional<std::string> previous_;
};

// The failure of `f` as "Category: message", or "ok".
template <class F>
std::string failure_of(F&& f) {
  try {
    f();
    return "ok";
  } catch (const ValidationError& e) {
    return std::string("ValidationError: ") + e.what();
  } catch (const OperationError& e) {
    return std::string("OperationError: ") + e.what();
  } catch (const LocalIoError& e) {
    return std::string("LocalIoError: ") + e.what();
  } catch (const BadImage& e) {
    return std::string("BadImage: ") + e.what();
  } catch (const BadArchive& e) {
    return std::string("BadArchive: ") + e.what();
  } catch (const TimeoutExpired&) {
    return "TimeoutExpired";
  } catch (const Cancelled&) {
    return "Cancelled";
  }
}

// A task without a value as one with a value, for the stoppable runner.
inline Task<bool> with_value(Task<void> task) {
  co_await std::move(task);
  co_return true;
}

// What the base holds at the target before a commit.
struct OldTarget {
  std::string bytes;
  std::string context;
};

class PersonalReceiverTest : public ::testing::Test {
 protected:
  PersonalReceiverTest() : device(std::make_shared<ProbingDevice>()) {
    device->select(kSerial);
    RestartTimings quick;
    quick.poll = std::chrono::milliseconds(1);
    receiver = std::make_unique<TestPersonalReceiver>(
        device,
        [this](const std::string& kind, const Json& data) {
          events.push_back({kind, data});
        },
        quick);
  }

  void TearDown() override {
    EXPECT_EQ(device->pending(), 0u) << "scripted commands that never ran";
  }

  template <class T>
  T run(Task<T> task) {
    return run_stoppable(loop, stop, std::move(task));
  }

  void run(Task<void> task) { run(with_value(std::move(task))); }

  void cancel_soon() {
    asio::post(loop, [this] { stop.emit(asio::cancellation_type::terminal); });
  }

  template <class F>
  static std::string failure(F&& f) {
    return failure_of(std::forward<F>(f));
  }

  static std::string refused(const std::string& message) { return "ValidationError: " + message; }

  MapReceiver::Progress reporter() {
    return [events = &events, hook = &on_report](std::string text) {
      return note_report(events, hook, std::move(text));
    };
  }

  void expect_root(const std::string& uid = "0") { device->expect_shell("id -u", 30, uid); }

  static Json begin_request(const std::string& kind, const std::string& content) {
    return Json{{"kind", kind}, {"size", content.size()}, {"sha256", sha256_hex(content)}};
  }

  // Begins an upload of `content` and sends all of it; its id.
  std::string stage(const std::string& kind, const std::string& content) {
    expect_root();
    const std::string id = run(receiver->begin(begin_request(kind, content)))["upload_id"];
    for (std::size_t offset = 0; offset < content.size(); offset += CHUNK) {
      run(receiver->chunk(Json{{"upload_id", id},
                               {"offset", offset},
                               {"data", base64_encode(content.substr(offset, CHUNK))}}));
    }
    return id;
  }

  Json commit(const std::string& id) {
    return run(receiver->commit(Json{{"upload_id", id}}, reporter()));
  }

  std::filesystem::path local(const std::string& id) const {
    return receiver->temp() / (id + ".asset");
  }

  static std::string staged_name(const std::string& folder, const std::string& id) {
    return folder + "/.drovane-personal-" + id + ".part";
  }

  Step shell(const std::string& line, double timeout, std::string out = "") const {
    return device->shell_line(line, timeout, std::move(out));
  }

  static std::string digest_line(const std::string& bytes, const std::string& path) {
    return sha256_hex(bytes) + "  " + path;
  }

  // The commands of a wallpaper commit that replaces `old` with `fresh`, after the local check.
  std::vector<Step> wallpaper_steps(const std::string& id, const OldTarget& old,
                                    const std::string& fresh) const {
    const std::string staged = staged_name(kWallpaperFolder, id);
    const std::string backup = std::string(kWallpaper) + ".dvbackup-" + id;
    return {
        shell("id -u", 30, "0"),
        shell("if [ -L /data/system/users/0/wallpaper ]; then echo link; fi", 30),
        shell("if [ -f /data/system/users/0/wallpaper ]; then echo exists; fi", 30, "exists"),
        shell("stat -c %s /data/system/users/0/wallpaper", 30, std::to_string(old.bytes.size())),
        shell("sha256sum /data/system/users/0/wallpaper", 300, digest_line(old.bytes, kWallpaper)),
        shell("ls -Zd /data/system/users/0/wallpaper", 30, old.context + " " + kWallpaper),
        shell("df -k /data/system/users/0", 30, df_line("/data", 20'000'000)),
        shell("cp -p /data/system/users/0/wallpaper " + backup, 300),
        shell("sha256sum " + backup, 300, digest_line(old.bytes, backup)),
        ScriptedDevice::command({"-s", kSerial, "push", local(id).string(), staged}, 600),
        shell("stat -c %s " + staged, 30, std::to_string(fresh.size())),
        shell("sha256sum " + staged, 300, digest_line(fresh, staged)),
        shell("chown system:system " + staged, 30),
        shell("chmod 600 " + staged, 30),
        shell("chcon " + old.context + " " + staged, 30),
        shell("sha256sum /data/system/users/0/wallpaper", 300, digest_line(old.bytes, kWallpaper)),
        shell("mv -f " + staged + " /data/system/users/0/wallpaper", 30),
        shell("sha256sum /data/system/users/0/wallpaper", 300, digest_line(fresh, kWallpaper)),
        shell("sync", 60),
    };
  }

  void expect_steps(std::vector<Step> steps) {
    for (auto& step : steps)
      device->expect(std::move(step));
  }

  // The restart: boot identity, reboot, then one look that finds the base back.
  std::vector<Step> restart_steps(const std::string& before = kBootA,
                                  const std::string& after = kBootB) const {
    return {shell(kBootId, 15, before), ScriptedDevice::command({"-s", kSerial, "reboot"}, 30),
            shell(kBootId, 5, after), shell("getprop sys.boot_completed", 5, "1")};
  }

  std::vector<Event> reports() const {
    std::vector<Event> out;
    for (const auto& e : events) {
      if (e.kind == "report")
        out.push_back(e);
    }
    return out;
  }

  void expect_idle(const std::string& id) {
    EXPECT_FALSE(receiver->upload().has_value());
    EXPECT_FALSE(std::filesystem::exists(local(id)));
  }

  OwnAppData app_data;
  asio::io_context loop;
  asio::cancellation_signal stop;
  std::shared_ptr<ProbingDevice> device;
  std::unique_ptr<TestPersonalReceiver> receiver;
  std::vector<Event> events;
  std::function<void(const std::string&)> on_report;
};

}  // namespace drovane::testing
