/*
 * Turns the events of a running job into the figures on screen, and shows how a job ended.
 * JobProgress is a state machine: `start` clears it, `follow` moves each package of an upload from
 * local to sending to client and back to local, and `view` works out percent, time left and text
 * from the state at a given moment. Both paces are seconds per byte, taken from the gaps between
 * events, so events must come in order with their true times. JobView and OutcomeView hold only
 * widgets: one draws a computed View, the other a final text with its buttons.
 */
#include "app/tools_job.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTextOption>
#include <QVBoxLayout>

#include "app/qt_text.hpp"
#include "app/style.hpp"
#include "app/tools_format.hpp"
#include "app/widgets.hpp"

namespace drovane {

namespace {

// The client's part of a package is never shown as done before the client says so.
constexpr double kMostOfAStep = 0.95;

// Gives nothing for a missing, fractional or textual value, and `follow` takes that absence as an
// event without byte counts.
std::optional<std::int64_t> byte_field(const Json& data, const char* name) {
  if (!data.is_object() || !data.contains(name) || !data[name].is_number_integer())
    return std::nullopt;
  return data[name].get<std::int64_t>();
}

// Accepts both forms of event data: an object with a "text" member, or the bare value itself. An
// object without "text" gives an empty string, which a `status` event then puts in `phase_`.
QString text_of(const Json& data) {
  if (data.is_object())
    return data.contains("text") ? to_q(json_text(data["text"])) : QString();
  return to_q(json_text(data));
}

// Floored at zero, so two times in the wrong order can't subtract from the seconds already
// measured.
double seconds_between(JobProgress::Clock::time_point from, JobProgress::Clock::time_point to) {
  return std::max(0.0, std::chrono::duration<double>(to - from).count());
}

}  // namespace

// ---- JobProgress --------------------------------------------------------------------------------

void JobProgress::start(Kind kind, std::vector<Package> packages, const QString& phase,
                        Clock::time_point at) {
  *this = JobProgress();
  // Everything is set after the reset above, which also drops the old paces and `shown_percent_`.
  // Without it the bar of a new job would start at the last job's percent.
  running_ = true;
  kind_ = kind;
  packages_ = std::move(packages);
  phase_ = phase;
  client_started_ = at;
}

// The counts and the phase stay readable after the end; the next `start` clears them.
void JobProgress::finish() {
  running_ = false;
  rate_.stop();
}

// Events outside a running job are dropped, so a late one can't change the counts `finish` left
// behind.
void JobProgress::follow(const Event& event, Clock::time_point at) {
  if (!running_)
    return;
  const Json& data = event.data;
  if (event.kind == "status") {
    phase_ = text_of(data);
    return;
  }
  if (event.kind == "result") {
    // A committed package of an upload: the client's work on it is measured.
    if (kind_ == Kind::upload && stage_ == Stage::client && current_ < packages_.size()) {
      // Seconds and bytes are summed over all committed packages, so `client_pace` is weighted by
      // size and one small package hardly moves it.
      client_seconds_ += seconds_between(client_started_, at);
      client_measured_ += packages_[current_].size;
      ++committed_;
      // `current_` now names the next package and may equal `packages_.size()` after the last one,
      // which is why its uses as an index are preceded by a bounds check.
      ++current_;
      current_done_ = 0;
      stage_ = Stage::local;
    }
    return;
  }
  if (event.kind != "progress")
    return;
  if (data.is_object() && data.contains("text"))
    phase_ = text_of(data);
  const auto done = byte_field(data, "done_bytes");
  const auto of = byte_field(data, "total_bytes");
  // Progress without both byte counts is a change of step, not a measure. In an upload it ends the
  // sending; a second one finds the stage already at client and leaves `client_started_` alone.
  if (!done || !of) {
    if (kind_ == Kind::upload && stage_ == Stage::sending) {
      // The last chunk is confirmed: the package is the client's now.
      stage_ = Stage::client;
      client_started_ = at;
      last_report_.reset();
      rate_.stop();
    } else if (kind_ == Kind::other && data.is_object() && data.contains("value") &&
               data["value"].is_number()) {
      reported_percent_ = std::clamp(data["value"].get<double>(), 0.0, 100.0);
    }
    return;
  }
  if (kind_ == Kind::other)
    return;
  if (current_ < packages_.size() && packages_[current_].size != *of)
    packages_[current_].size = *of;  // the size the session measured is the one that counts
  // Only the gap between two reports of the same package counts as sending time. The first report
  // just sets the baseline: 0 bytes at 0 s and then 4,000,000 at 2 s add 2 s and 4,000,000 bytes,
  // a pace of 0.0000005 s per byte.
  if (stage_ == Stage::sending && last_report_ && *done >= current_done_) {
    send_seconds_ += seconds_between(*last_report_, at);
    send_measured_ += *done - current_done_;
  }
  stage_ = Stage::sending;
  last_report_ = at;
  current_done_ = *done;
  // Called after the stage and `current_done_` are updated, because `sent()` reads both.
  rate_.report(sent(), total(), at);
}

std::int64_t JobProgress::total() const {
  std::int64_t sum = 0;
  for (const Package& package : packages_)
    sum += package.size;
  return sum;
}

std::int64_t JobProgress::sent() const {
  std::int64_t sum = current_done_;
  for (std::size_t i = 0; i < current_ && i < packages_.size(); ++i)
    sum += packages_[i].size;
  // Once the client has the package, its whole size counts as sent, in place of the last reported
  // bytes, which may have stopped short of it.
  if (stage_ == Stage::client && current_ < packages_.size())
    sum = sum - current_done_ + packages_[current_].size;
  return sum;
}

// Nothing until both sums are positive, which also keeps the division away from zero.
std::optional<double> JobProgress::send_pace() const {
  if (send_measured_ <= 0 || send_seconds_ <= 0)
    return std::nullopt;
  return send_seconds_ / static_cast<double>(send_measured_);
}

std::optional<double> JobProgress::client_pace() const {
  if (client_measured_ > 0)
    return client_seconds_ / static_cast<double>(client_measured_);
  // Until one package is done, the client's work is taken to go as fast as the sending.
  return send_pace();
}

std::optional<double> JobProgress::seconds_left(Clock::time_point now) const {
  if (kind_ == Kind::other)
    return std::nullopt;
  const std::optional<double> send = send_pace();
  if (!send)
    return std::nullopt;
  // Bytes still to send, at the sending pace. For two packages of 10,000,000 bytes with the first
  // committed, 0.0000005 s per byte to send and 0.000001 for the client, this gives 5 s and the
  // loop below adds 10 s.
  double left = static_cast<double>(total() - sent()) * *send;
  if (kind_ == Kind::upload) {
    // The dereference holds because `send` has a value here and `client_pace` falls back to the
    // same `send_pace`.
    const double client = *client_pace();
    for (std::size_t i = committed_; i < packages_.size(); ++i) {
      // Time already spent on the package in the client's hands is taken off, down to zero when
      // the work runs longer than estimated.
      double part = static_cast<double>(packages_[i].size) * client;
      if (i == current_ && stage_ == Stage::client)
        part = std::max(0.0, part - seconds_between(client_started_, now));
      left += part;
    }
  }
  return left;
}

std::optional<int> JobProgress::percent(Clock::time_point now) const {
  double fraction = 0;
  if (kind_ == Kind::other) {
    if (!reported_percent_)
      return std::nullopt;
    fraction = *reported_percent_ / 100.0;
  } else {
    // Without a positive size there is nothing to divide by, so the percent stays absent and
    // JobView shows a busy bar.
    const std::int64_t all = total();
    if (all <= 0)
      return std::nullopt;
    if (kind_ == Kind::download) {
      fraction = static_cast<double>(sent()) / static_cast<double>(all);
    } else {
      // Each byte is sent once and then handled by the client: two steps, weighed by their pace.
      const std::optional<double> send = send_pace();
      const std::optional<double> client = client_pace();
      // The weight says how many sent bytes one handled byte is worth. With two packages of 100
      // bytes, a weight of 2 and the first committed, `done` is 100 + 200 of 200 * 3, so 50
      // percent.
      const double weight = send && client && *send > 0 ? *client / *send : 1.0;
      double done = static_cast<double>(sent());
      for (std::size_t i = 0; i < committed_ && i < packages_.size(); ++i)
        done += static_cast<double>(packages_[i].size) * weight;
      if (stage_ == Stage::client && current_ < packages_.size() && client && *client > 0) {
        // The client reports no bytes of its own, so its share is estimated from elapsed time and
        // capped by `kMostOfAStep` until the `result` event commits the package.
        const double handled = seconds_between(client_started_, now) / *client;
        done += std::min(handled, static_cast<double>(packages_[current_].size) * kMostOfAStep) *
                weight;
      }
      fraction = done / (static_cast<double>(all) * (1.0 + weight));
    }
  }
  const int value = static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100.0));
  // A corrected package size or a newly measured weight can lower the fraction, so the highest
  // value shown so far is kept. This is why a const method writes to a mutable field.
  shown_percent_ = std::max(shown_percent_, value);
  return shown_percent_;
}

JobProgress::View JobProgress::view(Clock::time_point now) const {
  View view;
  view.phase = phase_;
  // A job that isn't running gives its phase alone, with no percent and an empty detail.
  if (!running_)
    return view;
  view.percent = percent(now);
  QStringList parts;
  if (kind_ != Kind::other && total() > 0)
    parts << bytes_of_text(sent(), total());
  if (kind_ == Kind::upload && packages_.size() > 1) {
    // After the last commit `current_` equals the number of packages, and the minimum keeps the
    // text at "3 z 3" instead of "4 z 3".
    parts << QStringLiteral("paczka %1 z %2")
                 .arg(std::min(current_ + 1, packages_.size()))
                 .arg(packages_.size());
  }
  if (const auto reading = rate_.reading(now); reading && reading->bytes_per_second) {
    // Below 1 MB/s two decimals are kept, so 0.85 reads "0,85" while 2.4 reads "2,4".
    // `QString::number` writes a point whatever the locale, hence the replacement.
    const double megabytes = *reading->bytes_per_second / 1e6;
    parts << QString::number(megabytes, 'f', megabytes < 1 ? 2 : 1)
                     .replace(QLatin1Char('.'), QLatin1Char(',')) +
                 QStringLiteral(" MB/s");
  }
  if (kind_ != Kind::other) {
    const std::optional<double> left = seconds_left(now);
    parts << (left ? QStringLiteral("zostało około %1 (całe zadanie)")
                         .arg(duration_text(
                             std::chrono::seconds(static_cast<long long>(std::ceil(*left)))))
                   : QStringLiteral("pozostały czas: obliczanie…"));
  }
  view.detail = parts.join(QStringLiteral(" · "));
  return view;
}

// ---- JobView ------------------------------------------------------------------------------------

JobView::JobView(QWidget* parent, int wrap) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);

  phase = make_label({}, QStringLiteral("phase"), ui_font(11, true));
  phase->setWordWrap(true);
  phase->setMaximumWidth(wrap);
  // The ignored width hint keeps a long phase from widening the window; the text wraps instead.
  phase->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  layout->addWidget(phase);

  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  bar = new QProgressBar;
  bar->setRange(0, 100);
  bar->setValue(0);
  bar->setTextVisible(false);
  row->addWidget(bar, 1);
  stop_button = make_button(QStringLiteral("Przerwij"));
  stop_button->setEnabled(false);
  row->addWidget(stop_button);
  layout->addLayout(row);

  detail = make_label({}, QStringLiteral("detail"), ui_font(10));
  detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  layout->addWidget(detail);
}

// Used while a job runs, so it also enables the stop button, which `set_idle` disables again.
void JobView::show_view(const JobProgress::View& view) {
  phase->setText(view.phase);
  if (view.percent) {
    bar->setRange(0, 100);
    bar->setValue(*view.percent);
  } else {
    // Busy, without a measure.
    bar->setRange(0, 0);
  }
  detail->setText(view.detail);
  stop_button->setEnabled(true);
}

// Restores the 0 to 100 range first, since a job without a percent leaves the bar in its busy 0 to
// 0 range.
void JobView::set_idle(const QString& status) {
  bar->setRange(0, 100);
  bar->setValue(0);
  detail->clear();
  phase->setText(status);
  stop_button->setEnabled(false);
}

// Changes the phase text alone; the bar, the detail and the stop button keep their state.
void JobView::set_status(const QString& status) {
  phase->setText(status);
}

// ---- OutcomeView --------------------------------------------------------------------------------

QString outcome_style(bool error) {
  return QStringLiteral("QPlainTextEdit { background: transparent; color: %1; }")
      .arg(error ? RED : "palette(window-text)");
}

OutcomeView::OutcomeView(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  pane = new QPlainTextEdit;
  pane->setReadOnly(true);
  pane->setFrameShape(QFrame::NoFrame);
  pane->setFont(ui_font(11));
  pane->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Breaks inside a word when it must, so a long path or digest stays within the width of the
  // pane.
  pane->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  pane->document()->setDocumentMargin(0);
  pane->setStyleSheet(outcome_style(false));
  pane->setMinimumHeight(2 * pane->fontMetrics().lineSpacing());
  layout->addWidget(pane, 1);
  row_ = new QHBoxLayout;
  row_->setSpacing(8);
  // The stretch stays last in the row and pushes the buttons to the left; `show_text` relies on
  // that place.
  row_->addStretch(1);
  layout->addLayout(row_);
}

// `actions` is taken by value so that each callback can be moved into its connection. The new
// outcome replaces the old text, style and buttons together.
void OutcomeView::show_text(const QString& text, bool error, std::vector<OutcomeAction> actions) {
  error_ = error;
  pane->setPlainText(text);
  pane->setStyleSheet(outcome_style(error));
  // Deleting a button also takes it out of the row. A QPointer whose button is already gone is
  // null, and deleting null does nothing.
  for (const QPointer<QPushButton>& button : buttons_)
    delete button.data();
  buttons_.clear();
  for (OutcomeAction& action : actions) {
    QPushButton* button = make_button(action.label);
    connect(button, &QPushButton::clicked, this, std::move(action.act));
    // `count() - 1` is the place just before the stretch, so the buttons keep the order of
    // `actions`.
    row_->insertWidget(row_->count() - 1, button);
    buttons_.emplace_back(button);
  }
}

QString OutcomeView::text() const {
  return pane->toPlainText();
}

}  // namespace drovane
