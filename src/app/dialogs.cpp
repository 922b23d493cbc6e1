#include "app/dialogs.hpp"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace drovane {

namespace {

class SystemDialogs final : public Dialogs {
 public:
  QString open_file(QWidget* parent, const QString& title, const QString& folder,
                    const QString& filters) override {
    return QFileDialog::getOpenFileName(parent, title, folder, filters);
  }

  QStringList open_files(QWidget* parent, const QString& title, const QString& filters) override {
    return QFileDialog::getOpenFileNames(parent, title, QString(), filters);
  }

  void show_error(QWidget* parent, const QString& title, const QString& text) override {
    QMessageBox::critical(parent, title, text);
  }

  void show_info(QWidget* parent, const QString& title, const QString& text) override {
    QMessageBox::information(parent, title, text);
  }

  bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override {
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
  }

  bool ask_ok_cancel(QWidget* parent, const QString& title, const QString& text) override {
    return QMessageBox::question(parent, title, text, QMessageBox::Ok | QMessageBox::Cancel,
                                 QMessageBox::Ok) == QMessageBox::Ok;
  }

  std::optional<QString> ask_text(QWidget* parent, const QString& title,
                                  const QString& text) override {
    bool ok = false;
    QString value = QInputDialog::getText(parent, title, text, QLineEdit::Normal, QString(), &ok);
    if (!ok)
      return std::nullopt;
    return value;
  }
};

}  // namespace

std::shared_ptr<Dialogs> system_dialogs() {
  return std::make_shared<SystemDialogs>();
}

}  // namespace drovane
