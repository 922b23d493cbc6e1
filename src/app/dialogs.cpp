#include "app/dialogs.hpp"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>

namespace drovane {

namespace {

// The button texts are set here rather than left to Qt's translation, which may be missing.
const QString kYes = QStringLiteral("&Tak");
const QString kNo = QStringLiteral("&Nie");
const QString kOk = QStringLiteral("OK");
const QString kCancel = QStringLiteral("Anuluj");

// Qt opens a folder that does not exist in its parent, with the folder's name filled in as a
// file name: start in the nearest folder that exists instead.
QString existing_folder(const QString& folder) {
  QString path = QDir::cleanPath(QDir(folder).absolutePath());
  while (!QFileInfo(path).isDir()) {
    const QString parent = QFileInfo(path).path();
    if (parent == path)
      return QDir::homePath();
    path = parent;
  }
  return path;
}

// A modal question with two named buttons; true when `accept` was chosen.
bool ask(QWidget* parent, const QString& title, const QString& text,
         QMessageBox::StandardButton accept, const QString& accept_text,
         QMessageBox::StandardButton refuse, const QString& refuse_text,
         QMessageBox::StandardButton initial) {
  QMessageBox box(QMessageBox::Question, title, text, accept | refuse, parent);
  box.button(accept)->setText(accept_text);
  box.button(refuse)->setText(refuse_text);
  box.setDefaultButton(initial);
  box.setEscapeButton(refuse);
  return box.exec() == accept;
}

class SystemDialogs final : public Dialogs {
 public:
  QString open_file(QWidget* parent, const QString& title, const QString& folder,
                    const QString& filters) override {
    return QFileDialog::getOpenFileName(parent, title, existing_folder(folder), filters);
  }

  QStringList open_files(QWidget* parent, const QString& title, const QString& folder,
                         const QString& filters) override {
    return QFileDialog::getOpenFileNames(
        parent, title, folder.isEmpty() ? QString() : existing_folder(folder), filters);
  }

  QString save_file(QWidget* parent, const QString& title, const QString& suggested,
                    const QString& filters) override {
    const QFileInfo start(suggested);
    return QFileDialog::getSaveFileName(
        parent, title, QDir(existing_folder(start.path())).filePath(start.fileName()), filters,
        nullptr, QFileDialog::DontConfirmOverwrite);
  }

  void show_error(QWidget* parent, const QString& title, const QString& text) override {
    QMessageBox::critical(parent, title, text);
  }

  void show_info(QWidget* parent, const QString& title, const QString& text) override {
    QMessageBox::information(parent, title, text);
  }

  bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override {
    return ask(parent, title, text, QMessageBox::Yes, kYes, QMessageBox::No, kNo, QMessageBox::No);
  }

  bool ask_ok_cancel(QWidget* parent, const QString& title, const QString& text,
                     const QString& accept) override {
    return ask(parent, title, text, QMessageBox::Ok, accept.isEmpty() ? kOk : accept,
               QMessageBox::Cancel, kCancel, QMessageBox::Ok);
  }

  std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& text,
                                  const QString& initial) override {
    QInputDialog dialog(parent);
    dialog.setWindowTitle(title);
    dialog.setLabelText(text);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setTextValue(initial);
    dialog.setOkButtonText(kOk);
    dialog.setCancelButtonText(kCancel);
    if (dialog.exec() != QDialog::Accepted)
      return std::nullopt;
    return dialog.textValue();
  }
};

}  // namespace

std::shared_ptr<Dialogs> system_dialogs() {
  return std::make_shared<SystemDialogs>();
}

}  // namespace drovane
