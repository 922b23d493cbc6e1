#pragma once

// The personalization receiver on the simulated base, with its real restarts: the fixture its
// tests share.

#include <fstream>
#include <sstream>

#include "device/device.hpp"
#include "fakebase/fake_base.hpp"
#include "fakebase/links.hpp"
#include "personalization/personal_fixture.hpp"
#include "support/processes.hpp"

namespace drovane::testing {

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline FakeBase::Options rooted(std::string serial = "ERV5X2024A117") {
  FakeBase::Options options;
  options.serial = std::move(serial);
  options.root = true;
  options.root_at_boot = true;
  options.reboot_offline_seconds = 0.3;
  options.boot_complete_seconds = 0.2;
  return options;
}

inline RestartTimings quick(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  RestartTimings timings;
  timings.deadline = deadline;
  timings.poll = std::chrono::milliseconds(50);
  return timings;
}

class PersonalOnBase : public ::testing::Test {
 protected:
  explicit PersonalOnBase(FakeBase::Options options = rooted())
      : base(std::move(options)), device(std::make_shared<Device>(base.adb())) {
    run_blocking(device->detect());
    make_receiver(quick());
  }
  explicit PersonalOnBase(FakeBase::Link link) : PersonalOnBase(rooted().through(link)) {}

  void TearDown() override {
    receiver.reset();
    EXPECT_EQ(processes_mentioning(base.folder().string()), std::vector<std::string>{});
  }

  void make_receiver(RestartTimings timings) {
    receiver = std::make_unique<PersonalizationReceiver>(
        device,
        [this](const std::string& kind, const Json& data) {
          events.push_back({kind, data});
        },
        timings);
  }

  template <class T>
  T run(Task<T> task) {
    return run_stoppable(loop, stop, std::move(task));
  }

  void run(Task<void> task) { run(with_value(std::move(task))); }

  MapReceiver::Progress reporter() {
    return [this](std::string text) -> Task<void> {
      events.push_back({"report", text});
      if (on_report)
        on_report(text);
      co_return;
    };
  }

  std::string send(const std::string& kind, const std::string& content) {
    const Json begin{{"kind", kind}, {"size", content.size()}, {"sha256", sha256_hex(content)}};
    const std::string id = run(receiver->begin(begin))["upload_id"];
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

  template <class F>
  static std::string failure(F&& f) {
    return failure_of(std::forward<F>(f));
  }

  // Hidden files of this receiver in a folder on the base.
  std::vector<std::string> staged_files(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(base.host_path(folder))) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".drovane-"))
        names.push_back(name);
    }
    return names;
  }

  std::filesystem::path backup_folder(const std::string& id) const {
    return app_data.path() / "DrovaneRemote/Backups" / backup_serial(base.serial()) / id;
  }

  OwnAppData app_data;
  FakeBase base;
  std::shared_ptr<Device> device;
  asio::io_context loop;
  asio::cancellation_signal stop;
  std::unique_ptr<PersonalizationReceiver> receiver;
  std::vector<Event> events;
  std::function<void(const std::string&)> on_report;
};

}  // namespace drovane::testing
