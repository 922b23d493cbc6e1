// "Dziennik": what the tools did in this window, with times, to copy or save.

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/service_tools.hpp"
#include "app/tools_widgets.hpp"
#include "app/widgets.hpp"
#include "app/window.hpp"

namespace drovane {

// The widgets are kept in `controls_`, because the copy and save actions read the journal text
// back from the pane and not from a separate store.
QWidget* ServiceTools::build_journal_tab() {
  ToolsControls& c = controls_;
  auto* page = new QWidget;
  QVBoxLayout* layout = page_layout(page);
  c.journal = new QPlainTextEdit;
  c.journal->setReadOnly(true);
  // A font of fixed width keeps the columns of the entries aligned.
  c.journal->setFont(QFont(QStringLiteral("Consolas"), 10));
  layout->addWidget(c.journal, 1);
  layout->addSpacing(10);
  c.journal_copy = make_button(QStringLiteral("Kopiuj dziennik"));
  c.journal_save = make_button(QStringLiteral("Zapisz do pliku…"));
  layout->addLayout(row_of({c.journal_copy, c.journal_save}, 8));
  connect(c.journal_copy, &QPushButton::clicked, this, [this] { copy_journal(); });
  connect(c.journal_save, &QPushButton::clicked, this, [this] { save_journal(); });
  return page;
}

void ServiceTools::copy_journal() {
  QApplication::clipboard()->setText(controls_.journal->toPlainText());
}

void ServiceTools::save_journal() {
  // The suggested name carries the time to the minute, so a journal saved at 14:32 ends in
  // "-1432.txt".
  const QString suggested =
      QDir(file_folder())
          .filePath(
              QStringLiteral("dziennik-%1.txt")
                  .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HHmm"))));
  const QString path = window_.dialogs()->save_file(this, QStringLiteral("Zapisz dziennik"),
                                                    suggested, QStringLiteral("Tekst (*.txt)"));
  // An empty path ends the save with no file and no message.
  if (path.isEmpty())
    return;
  QFile file(path);
  const QByteArray text = controls_.journal->toPlainText().toUtf8() + '\n';
  // `NewOnly` makes the open fail when the file exists, so an earlier journal is not overwritten
  // and the user is asked for another name. The write runs only after a successful open, and a
  // short count leads to the same message.
  if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(text) != text.size()) {
    window_.dialogs()->show_error(
        this, QStringLiteral("Dziennik"),
        QStringLiteral("Nie można zapisać dziennika w pliku %1. Wybierz inny folder lub nazwę.")
            .arg(QDir::toNativeSeparators(path)));
  }
}

}  // namespace drovane
