#pragma once

#include <memory>
#include <optional>

#include <QString>
#include <QStringList>

class QWidget;

namespace drovane {

// Every dialog the window opens goes through here, so that tests can answer them.
class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // One file; an empty text when none was chosen. `filters` in Qt's "Name (*.a *.b);;…" form.
  virtual QString open_file(QWidget* parent, const QString& title, const QString& folder,
                            const QString& filters) = 0;
  // Several files in the dialog's order, starting in `folder` (the toolkit's choice when empty);
  // empty when none were chosen.
  virtual QStringList open_files(QWidget* parent, const QString& title, const QString& folder,
                                 const QString& filters) = 0;
  // A new file's path, starting at `suggested` (a folder and file name); an empty text when none
  // was chosen. A file that exists already is not the dialog's concern: the caller refuses it.
  virtual QString save_file(QWidget* parent, const QString& title, const QString& suggested,
                            const QString& filters) = 0;

  virtual void show_error(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void show_info(QWidget* parent, const QString& title, const QString& text) = 0;

  // Modal yes/no question whose default answer is No; true for Yes.
  virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;
  // Modal OK/Cancel question; true for OK. `accept`, when given, is the OK button's text: what
  // the answer sets off.
  virtual bool ask_ok_cancel(QWidget* parent, const QString& title, const QString& text,
                             const QString& accept = {}) = 0;
  // Modal text prompt, its field holding `initial` at first; nothing when cancelled.
  virtual std::optional<QString> ask_text(QWidget* parent, const QString& title,
                                          const QString& text, const QString& initial) = 0;
};

// The toolkit's own dialogs.
std::shared_ptr<Dialogs> system_dialogs();

}  // namespace drovane
