#pragma once

// The map receiver against a scripted device: the fixture the receiver tests share.

#include <atomic>
#include <cctype>
#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/ids.hpp"
#include "common/sha256.hpp"
#include "maps/map_receiver.hpp"
#include "maps/maps.hpp"
#include "run_stoppable.hpp"
#include "support/scripted_device.hpp"
#include "support/zip_fixture.hpp"

namespace drovane::testing {

using Step = ScriptedDevice::Step;

constexpr char kSerial[] = "SER1";
constexpr char kName[] = "Mazury_zip1.zip";
constexpr char kVolume[] = "1A2B-3C4D";
constexpr std::int64_t kPlentyKib = 50'000'000;  // ~48 GiB free
const std::string kCache(CACHE);

// The receiver with the free space of this computer under the test's control, and a look at
// its archive check.
class TestReceiver : public MapReceiver {
 public:
  using MapReceiver::MapReceiver;
  std::uintmax_t free_here = std::numeric_limits<std::uintmax_t>::max();
  // Called on the pool thread as the archive check starts.
  std::function<void()> before_check;
  std::atomic<int> checks_finished{0};
  // Called on the pool thread before a chunk at `offset` is appended to the staging file.
  std::function<void(std::int64_t offset)> before_store;

 protected:
  std::uintmax_t local_free() const override { return free_here; }

  void store(const std::filesystem::path& local, std::string_view bytes,
             std::int64_t offset) override {
    if (before_store)
      before_store(offset);
    MapReceiver::store(local, bytes, offset);
  }

  void check_archive(const std::filesystem::path& local) override {
    if (before_check)
      before_check();
    try {
      MapReceiver::check_archive(local);
    } catch (...) {
      ++checks_finished;
      throw;
    }
    ++checks_finished;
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

using ReportHook = std::function<void(const std::string&)>;

inline Task<void> record(std::vector<Event>* events, ReportHook* hook, std::string text) {
  events->push_back({"report", text});
  if (*hook)
    (*hook)(text);
  co_return;
}

inline std::string df_report(const std::string& mount, std::int64_t available_kib) {
  return "Filesystem     1K-blocks    Used Available Use% Mounted on\n"
         "/dev/fuse       61255492 1000000 " +
         std::to_string(available_kib) + "   2% " + mount + "\n";
}

// A small but real map package.
inline std::string package(std::size_t tile_bytes = 3000) {
  return testing::zip_bytes({{"12/2290_1380.png", testing::tile_data(tile_bytes)}});
}

inline Json begin_request(const std::string& name, const std::string& content,
                          const std::string& storage = "internal") {
  return Json{{"name", name},
              {"size", content.size()},
              {"sha256", sha256_hex(content)},
              {"storage", storage}};
}

inline Json chunk_request(const std::string& id, std::int64_t offset, const std::string& bytes) {
  return Json{{"upload_id", id}, {"offset", offset}, {"data", base64_encode(bytes)}};
}

class MapReceiverTest : public ::testing::Test {
 protected:
  MapReceiverTest() : device(std::make_shared<ScriptedDevice>()) {
    device->select(kSerial);
    receiver =
        std::make_unique<TestReceiver>(device, [this](const std::string& kind, const Json& data) {
          events.push_back({kind, data});
        });
  }

  void TearDown() override {
    EXPECT_EQ(device->pending(), 0u) << "scripted commands that never ran";
  }

  // Runs one receiver operation on the loop; `stop` cancels it.
  template <class T>
  T run(Task<T> task) {
    return testing::run_stoppable(loop, stop, std::move(task));
  }

  // The failure of `f` as "Category: message", or "ok".
  template <class F>
  static std::string failure(F&& f) {
    try {
      f();
      return "ok";
    } catch (const ValidationError& e) {
      return std::string("ValidationError: ") + e.what();
    } catch (const OperationError& e) {
      return std::string("OperationError: ") + e.what();
    } catch (const BadArchive& e) {
      return std::string("BadArchive: ") + e.what();
    } catch (const LocalIoError& e) {
      return std::string("LocalIoError: ") + e.what();
    } catch (const Cancelled&) {
      return "Cancelled";
    }
  }

  static std::string refused(const std::string& message) { return "ValidationError: " + message; }

  void cancel_soon() {
    asio::post(loop, [this] { stop.emit(asio::cancellation_type::terminal); });
  }

  MapReceiver::Progress reporter() {
    return [events = &events, hook = &on_report](std::string text) {
      return record(events, hook, std::move(text));
    };
  }

  void expect_sd_target(const std::string& volume = kVolume) {
    device->expect_shell("ls -1 /storage", 30, "emulated\nself\n" + volume);
    device->expect_shell("df -k /storage/" + volume, 30, df_report("/storage/" + volume, 100));
  }

  void expect_begin(const std::string& cache = kCache, const std::string& name = kName,
                    std::int64_t free_kib = kPlentyKib) {
    device->expect_shell("mkdir -p " + cache, 30);
    device->expect_shell("if [ -e " + cache + "/" + name + " ]; then echo exists; fi", 30);
    device->expect_shell("df -k " + cache, 30, df_report("/storage/emulated", free_kib));
  }

  // Begins an upload of `content` on internal storage and sends all of it.
  std::string stage(const std::string& content, const std::string& name = kName) {
    expect_begin(kCache, name);
    const std::string id = run(receiver->begin(begin_request(name, content)))["upload_id"];
    send(id, content);
    return id;
  }

  Json commit(const std::string& id) {
    return run(receiver->commit(Json{{"upload_id", id}}, reporter()));
  }

  void send(const std::string& id, const std::string& content) {
    for (std::size_t offset = 0; offset < content.size(); offset += CHUNK) {
      run(receiver->chunk(
          chunk_request(id, static_cast<std::int64_t>(offset), content.substr(offset, CHUNK))));
    }
    // Written through, so that a test's loop reaches the commit's own steps at once.
    run_blocking(receiver->written());
  }

  std::filesystem::path staging(const std::string& id) const {
    return receiver->temp() / (id + ".zip");
  }

  static std::string hidden(const std::string& id, const std::string& cache = kCache) {
    return cache + "/.drovane-remote-" + id + ".part";
  }

  // What the base is asked after the archive check of a good internal commit, in order.
  std::vector<Step> commit_steps(const std::string& id, const std::string& content) const {
    const std::string part = hidden(id);
    return {
        device->shell_line("df -k " + kCache, 30, df_report("/storage/emulated", kPlentyKib)),
        ScriptedDevice::command({"-s", kSerial, "push", staging(id).string(), part}, 3600),
        device->shell_line("stat -c %s " + part, 30, std::to_string(content.size())),
        device->shell_line("sha256sum " + part, 1800, sha256_hex(content) + "  " + part),
        device->shell_line("mv -n " + part + " " + kCache + "/" + kName, 30),
        device->shell_line("if [ -e " + part + " ]; then echo exists; fi", 30),
        placement(kCache + "/" + kName, std::to_string(content.size())),
    };
  }

  // What is at `target` after the move: "folder", or the size of a regular file.
  Step placement(const std::string& target, std::string out) const {
    return device->shell_line("if [ -d " + target + " ]; then echo folder; elif [ -f " + target +
                                  " ] && [ ! -L " + target + " ]; then stat -c %s " + target +
                                  "; fi",
                              30, std::move(out));
  }

  Step removal(const std::string& id, const std::string& cache = kCache) const {
    return device->shell_line("rm -f " + hidden(id, cache), 15);
  }

  // After a commit, whatever its outcome: nothing staged and no staging file.
  void expect_idle(const std::string& id) {
    EXPECT_FALSE(receiver->upload().has_value());
    EXPECT_FALSE(std::filesystem::exists(staging(id)));
    EXPECT_TRUE(std::filesystem::is_directory(receiver->temp()));
  }

  std::vector<Event> reports() const {
    std::vector<Event> out;
    for (const auto& e : events) {
      if (e.kind == "report")
        out.push_back(e);
    }
    return out;
  }

  asio::io_context loop;
  asio::cancellation_signal stop;
  std::shared_ptr<ScriptedDevice> device;
  std::unique_ptr<TestReceiver> receiver;
  std::vector<Event> events;
  // Called with each progress report of a commit.
  ReportHook on_report;
};

}  // namespace drovane::testing
