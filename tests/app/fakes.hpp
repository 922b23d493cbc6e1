#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <QApplication>
#include <QDeadlineTimer>
#include <QString>
#include <QStringList>
#include <QTest>

#include "app/dialogs.hpp"
#include "app/session.hpp"
#include "common/json.hpp"

namespace drovane::testing {

inline constexpr const char* kEndedText =
    "Sesja zakończona. Kolejne połączenie wymaga nowego kodu i zgody.";

// Spins the GUI event loop until `condition` holds; false when it still does not after a
// generous limit.
template <class F>
bool wait_until(F condition, int limit_ms = 10000) {
  QDeadlineTimer deadline(limit_ms);
  while (!condition()) {
    if (deadline.hasExpired())
      return false;
    QTest::qWait(5);
  }
  return true;
}

// Lets the event loop run for a while; for checking that something does not happen.
inline void settle(int ms = 250) {
  QTest::qWait(ms);
}

// One session as the window sees it: records what was submitted, lets the test push events,
// and runs until the test ends it (or until "stop" when `end_on_stop`).
class FakeRun {
 public:
  FakeRun(std::string role, Emit emit, bool end_on_stop)
      : role_(std::move(role)), emit_(std::move(emit)), end_on_stop_(end_on_stop) {}

  void submit(const Json& cmd) {
    std::lock_guard lock(mutex_);
    submitted_.push_back(cmd);
    if (cmd == "stop" && end_on_stop_)
      finished_ = true;
    changed_.notify_all();
  }

  void run(const std::string& code, const std::string& key) {
    std::unique_lock lock(mutex_);
    code_ = code;
    key_ = key;
    running_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return finished_; });
    lock.unlock();
    emit_("ended", kEndedText);
    lock.lock();
    changed_.wait(lock, [this] { return exit_allowed_; });
  }

  // Events as the session's thread would emit them.
  void push(const std::string& kind, const Json& data) { emit_(kind, data); }

  // The run emits `ended`; with `hold_exit` it then waits for allow_exit() before it returns.
  void finish(bool hold_exit = false) {
    std::lock_guard lock(mutex_);
    finished_ = true;
    exit_allowed_ = !hold_exit;
    changed_.notify_all();
  }

  void allow_exit() {
    std::lock_guard lock(mutex_);
    exit_allowed_ = true;
    changed_.notify_all();
  }

  bool wait_running() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return running_; });
  }

  std::vector<Json> submitted() const {
    std::lock_guard lock(mutex_);
    return submitted_;
  }

  int stops() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const Json& cmd : submitted_)
      n += cmd == "stop" ? 1 : 0;
    return n;
  }

  std::string code() const {
    std::lock_guard lock(mutex_);
    return code_;
  }

  std::string key() const {
    std::lock_guard lock(mutex_);
    return key_;
  }

  const std::string& role() const { return role_; }

  std::atomic<bool> ready{false};

 private:
  const std::string role_;
  const Emit emit_;
  const bool end_on_stop_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> submitted_;
  std::string code_;
  std::string key_;
  bool running_ = false;
  bool finished_ = false;
  bool exit_allowed_ = true;
};

class FakeSession final : public Session {
 public:
  explicit FakeSession(std::shared_ptr<FakeRun> run) : run_(std::move(run)) {}
  void submit(const Json& cmd) override { run_->submit(cmd); }
  void run(const std::string& code, const std::string& key) override { run_->run(code, key); }
  bool ready() const override { return run_->ready.load(); }

 private:
  std::shared_ptr<FakeRun> run_;
};

// The factory the window is given; every session it made stays inspectable.
class FakeSessions {
 public:
  bool end_on_stop = true;

  SessionFactory factory() {
    return [this](const std::string& role, Emit emit) -> std::unique_ptr<Session> {
      auto run = std::make_shared<FakeRun>(role, std::move(emit), end_on_stop);
      std::lock_guard lock(mutex_);
      runs_.push_back(run);
      return std::make_unique<FakeSession>(run);
    };
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return runs_.size();
  }

  // Lets every session end, so that no worker outlives the test.
  void finish_all() {
    std::lock_guard lock(mutex_);
    for (const auto& run : runs_)
      run->finish();
  }

  // The latest session.
  FakeRun& last() const {
    std::lock_guard lock(mutex_);
    return *runs_.back();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeRun>> runs_;
};

// Answers every dialog as told and records what was asked.
class FakeDialogs final : public Dialogs {
 public:
  struct Asked {
    std::string kind;
    QString title;
    QString text;
  };

  QString file;
  QStringList files;
  bool yes = false;
  bool ok = false;
  std::optional<QString> typed;
  QString saved;  // the save dialog's answer
  // Runs while a yes/no question is open, before it is answered.
  std::function<void()> while_asked;

  std::vector<Asked> asked;
  QString file_folder;
  QString file_filters;
  QString save_suggested;
  QString typed_initial;
  QString accept_label;  // the OK button's text of the latest OK/Cancel question

  QString open_file(QWidget*, const QString& title, const QString& folder,
                    const QString& filters) override {
    asked.push_back({"open_file", title, {}});
    file_folder = folder;
    file_filters = filters;
    return file;
  }
  QStringList open_files(QWidget*, const QString& title, const QString& folder,
                         const QString& filters) override {
    asked.push_back({"open_files", title, filters});
    file_folder = folder;
    return files;
  }
  QString save_file(QWidget*, const QString& title, const QString& suggested,
                    const QString& filters) override {
    asked.push_back({"save_file", title, filters});
    save_suggested = suggested;
    return saved;
  }
  void show_error(QWidget*, const QString& title, const QString& text) override {
    asked.push_back({"error", title, text});
  }
  void show_info(QWidget*, const QString& title, const QString& text) override {
    asked.push_back({"info", title, text});
  }
  bool ask_yes_no(QWidget*, const QString& title, const QString& text) override {
    asked.push_back({"yes_no", title, text});
    if (while_asked)
      while_asked();
    return yes;
  }
  bool ask_ok_cancel(QWidget*, const QString& title, const QString& text,
                     const QString& accept) override {
    asked.push_back({"ok_cancel", title, text});
    accept_label = accept;
    return ok;
  }
  std::optional<QString> ask_text(QWidget*, const QString& title, const QString& text,
                                  const QString& initial) override {
    asked.push_back({"text", title, text});
    typed_initial = initial;
    return typed;
  }
};

}  // namespace drovane::testing

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}
