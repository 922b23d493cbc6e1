#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "app/window.hpp"
#include "app/wrap_label.hpp"
#include "fakes.hpp"

namespace drovane::testing {

inline ResourceLookup shipped_resources() {
  return [](std::string_view name) {
    return std::filesystem::path(DROVANE_RESOURCES_DIR) / std::string(name);
  };
}

// A window of one role over fake sessions and dialogs, shown on the offscreen platform.
class WindowFixture : public ::testing::Test {
 protected:
  void open(const char* role, ResourceLookup resources = shipped_resources()) {
    window = std::make_unique<Window>(role, sessions.factory(), dialogs, std::move(resources),
                                      [this] { return now; });
    window->root()->show();
    QApplication::processEvents();
  }

  void TearDown() override {
    sessions.finish_all();
    window.reset();
  }

  const Controls& c() const { return window->controls(); }
  FakeRun& run() const { return sessions.last(); }

  // An event from the session, then one run of the pump.
  void push(const std::string& kind, const Json& data) {
    run().push(kind, data);
    window->poll();
  }

  void click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

  QString log_text() const { return c().log->toPlainText(); }

  // The window's clock, moved on by the test.
  TransferRate::Clock::time_point now{std::chrono::hours(1)};
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  FakeSessions sessions;
  std::unique_ptr<Window> window;
};

}  // namespace drovane::testing
