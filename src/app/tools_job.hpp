#pragma once

// The piece every tab of the service tools shares: the progress of the job that runs, measured
// over the whole job, and the pane that tells how a job ended.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/event_queue.hpp"
#include "app/transfer_rate.hpp"

class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace drovane {

// One job of the tools from its submission to its end. An upload counts, for each package, the
// bytes sent to the client and then the client's own work on them (its check, the write to the
// base over USB, the SHA-256 check there), whose pace is learnt from the packages already done;
// a download counts the bytes received after the client has prepared the package.
class JobProgress {
 public:
  using Clock = TransferRate::Clock;
  enum class Kind { upload, download, other };

  struct Package {
    QString name;
    std::int64_t size = 0;
  };

  struct View {
    QString phase;               // what is being done now
    std::optional<int> percent;  // of the whole job; absent while it cannot be told
    QString detail;              // "1,2 z 2,1 GB · paczka 2 z 3 · 2,4 MB/s · zostało 0:41"
  };

  void start(Kind kind, std::vector<Package> packages, const QString& phase, Clock::time_point at);
  // One event of the session while the job runs: `progress`, `status` and `result` count.
  void follow(const Event& event, Clock::time_point at);
  void finish();

  bool running() const { return running_; }
  Kind kind() const { return kind_; }
  // Packages of an upload that the client has committed so far.
  std::size_t committed() const { return committed_; }
  std::size_t packages() const { return packages_.size(); }
  View view(Clock::time_point now) const;

 private:
  enum class Stage { local, sending, client };

  std::int64_t total() const;
  std::int64_t sent() const;
  // Seconds per byte of the client's work, as measured, or as sending when nothing is measured.
  std::optional<double> client_pace() const;
  std::optional<double> send_pace() const;
  std::optional<double> seconds_left(Clock::time_point now) const;
  std::optional<int> percent(Clock::time_point now) const;

  bool running_ = false;
  Kind kind_ = Kind::other;
  std::vector<Package> packages_;
  QString phase_;
  std::optional<double> reported_percent_;  // of a job without bytes
  Stage stage_ = Stage::local;
  std::size_t current_ = 0;  // the package in hand
  std::size_t committed_ = 0;
  std::int64_t current_done_ = 0;
  // The pace measured so far.
  double send_seconds_ = 0;
  std::int64_t send_measured_ = 0;
  std::optional<Clock::time_point> last_report_;
  double client_seconds_ = 0;
  std::int64_t client_measured_ = 0;
  Clock::time_point client_started_{};
  TransferRate rate_;
  mutable int shown_percent_ = 0;  // the bar never goes back during one job
};

// The progress area under the tabs: the phase, the bar, the figures of the whole job and the
// button that ends the session when the job must not go on.
class JobView : public QWidget {
 public:
  JobView(QWidget* parent, int wrap);

  void show_view(const JobProgress::View& view);
  void set_idle(const QString& status);
  void set_status(const QString& status);

  QPointer<QLabel> phase;
  QPointer<QProgressBar> bar;
  QPointer<QLabel> detail;
  QPointer<QPushButton> stop_button;
};

// An action offered beside an outcome: copy a digest, open a folder.
struct OutcomeAction {
  QString label;
  std::function<void()> act;
};

// The pane that tells how a job of its tab ended, with the actions that follow from it.
class OutcomeView : public QWidget {
 public:
  explicit OutcomeView(QWidget* parent = nullptr);

  void show_text(const QString& text, bool error, std::vector<OutcomeAction> actions = {});
  QString text() const;
  bool error() const { return error_; }
  const std::vector<QPointer<QPushButton>>& actions() const { return buttons_; }

  QPointer<QPlainTextEdit> pane;

 private:
  QHBoxLayout* row_ = nullptr;
  std::vector<QPointer<QPushButton>> buttons_;
  bool error_ = false;
};

// The style of an outcome pane: text on the tab's background, in `RED` for an error.
QString outcome_style(bool error);

}  // namespace drovane
