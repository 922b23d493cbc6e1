// "Mapy w bazie": the packages of one storage of the base, their upload, deletion, renaming and
// download.

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>
#include <exception>
#include <filesystem>
#include <set>

#include "app/qt_text.hpp"
#include "app/service_tools.hpp"
#include "app/tools_format.hpp"
#include "app/tools_widgets.hpp"
#include "app/widgets.hpp"
#include "app/window.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "maps/map_names.hpp"
#include "maps/maps.hpp"

namespace drovane {

namespace {

// This label is also compared: `show_listing` recognises the internal storage by it when it adds
// the free space.
const QString kInternalLabel = QStringLiteral("Pamięć wewnętrzna");
const QString kSdCardLabel = QStringLiteral("Karta SD w bazie");
const QString kZipFilters = QStringLiteral("Mapy eRUVO ZIP (*.zip);;Wszystkie (*.*)");

// The order must match the headings given to `make_table` in `build_maps_tab`, since the cells are
// placed by these numbers.
enum Column { kMap, kPart, kName, kSize };

QString quoted(const QString& name) {
  return QStringLiteral("„%1”").arg(name);
}

// Any code other than "sd", an empty one included, is shown as the internal storage.
QString storage_label(const std::string& code) {
  return code == "sd" ? kSdCardLabel : kInternalLabel;
}

// The map a package belongs to and its part number: "Mazury_zip2.zip" is part 2 of "Mazury".
std::pair<QString, int> map_and_part(const QString& name) {
  // The first group is greedy, so the last "_zip" with digits decides: "A_zip1_zip2.zip" is part 2
  // of "A_zip1".
  static const QRegularExpression part(QStringLiteral("^(.*)_zip(\\d+)\\.zip$"),
                                       QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch match = part.match(name);
  if (match.hasMatch())
    return {match.captured(1), match.captured(2).toInt()};
  // A name without a part suffix gives its stem and part 0, so "Mazury.zip" becomes "Mazury" and
  // 0. `show_listing` shows part 0 as a dash.
  QString stem = name;
  if (stem.endsWith(QStringLiteral(".zip"), Qt::CaseInsensitive))
    stem.chop(4);
  return {stem, 0};
}

// The map name a package file suggests: "Mazury" for "Mazury_zip1.zip", nothing for "part1.zip".
QString suggested_map_name(const QString& file) {
  if (is_generic_package(from_q(file)))
    return {};
  return map_and_part(file).first;
}

// The free space that `df -h` reports in its last line, in bytes; nothing when it cannot be read.
std::optional<std::int64_t> free_bytes(const QString& df) {
  // One line alone would be the heading or an error text, so at least two are needed.
  const QStringList lines = df.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  if (lines.size() < 2)
    return std::nullopt;
  // `simplified` folds the runs of spaces that pad the columns, so the fourth word is the
  // available space.
  const QStringList words = lines.back().simplified().split(QLatin1Char(' '));
  if (words.size() < 4)
    return std::nullopt;
  static const QRegularExpression amount(QStringLiteral("^([0-9]+(?:[.,][0-9]+)?)([KMGT]?)$"));
  const QRegularExpressionMatch match = amount.match(words[3]);
  if (!match.hasMatch())
    return std::nullopt;
  // `df -h` counts in powers of 1024.
  const double value = match.captured(1).replace(QLatin1Char(','), QLatin1Char('.')).toDouble();
  // The place of the letter gives the power: G is at index 2, so 3, and "1.5G" becomes 1.5 *
  // 1024^3 = 1610612736. An empty suffix is found at index 0 and would count as K, which is why
  // the next statement tests for it and uses power 0.
  const auto power = static_cast<double>(QStringLiteral("KMGT").indexOf(match.captured(2)) + 1);
  return static_cast<std::int64_t>(value *
                                   std::pow(1024.0, match.captured(2).isEmpty() ? 0 : power));
}

}  // namespace

// Creates the widgets, stores them in `controls_` for the other methods and connects them at the
// end. The buttons lead to the same methods as the keys handled in `eventFilter`.
QWidget* ServiceTools::build_maps_tab() {
  ToolsControls& c = controls_;
  auto* page = new QWidget;
  QVBoxLayout* layout = page_layout(page);

  auto* storage = new QComboBox;
  // The order matters: `chosen_storage_code` takes index 1 for the SD card.
  storage->addItems({kInternalLabel, kSdCardLabel});
  storage->setMinimumContentsLength(23);
  storage->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  c.storage_box = storage;
  c.refresh_button = make_button(QStringLiteral("Odśwież"));
  c.upload_button = make_button(QStringLiteral("Wgraj mapę…"));
  layout->addLayout(row_of(
      {make_label(QStringLiteral("Pamięć w bazie:")), storage, c.refresh_button, c.upload_button}));
  layout->addSpacing(10);

  c.maps_caption = make_text({});
  layout->addWidget(c.maps_caption);
  layout->addSpacing(6);
  c.maps_table = make_table({QStringLiteral("Mapa"), QStringLiteral("Część"),
                             QStringLiteral("Nazwa paczki"), QStringLiteral("Rozmiar")},
                            kName, true);
  // Sorted by the column whose header was clicked last; in the client's order until then.
  QHeaderView* header = c.maps_table->horizontalHeader();
  header->setSectionsClickable(true);
  // A hidden indicator stands for "not sorted yet", and `show_listing` sorts a fresh list only
  // when it is shown.
  header->setSortIndicatorShown(false);
  connect(header, &QHeaderView::sectionClicked, this, [this, header](int column) {
    const bool again = header->isSortIndicatorShown() && header->sortIndicatorSection() == column;
    const Qt::SortOrder order = again && header->sortIndicatorOrder() == Qt::AscendingOrder
                                    ? Qt::DescendingOrder
                                    : Qt::AscendingOrder;
    header->setSortIndicatorShown(true);
    header->setSortIndicator(column, order);
    // This orders the rows present now. Rows no longer match the order of `listed_` afterwards, so
    // a package must be found through the index kept in its name cell.
    controls_.maps_table->sortItems(column, order);
  });
  // Sends the key presses of the table through `eventFilter` before the table handles them itself.
  c.maps_table->installEventFilter(this);
  layout->addWidget(c.maps_table, 1);
  layout->addSpacing(10);

  c.download_button = make_button(QStringLiteral("Pobierz…"));
  c.rename_button = make_button(QStringLiteral("Zmień nazwę"));
  c.delete_button = make_button(QStringLiteral("Usuń"));
  layout->addLayout(row_of({c.download_button, c.rename_button, c.delete_button}, 8));
  layout->addSpacing(4);
  layout->addWidget(make_text(QStringLiteral(
      "Enter: pobierz · F2: zmień nazwę · Delete: usuń · Ctrl lub Shift: kilka paczek")));
  layout->addSpacing(8);

  c.maps_outcome = new OutcomeView;
  // Capped at seven lines, so a long list of refusals scrolls in the pane and doesn't take the
  // room of the table.
  c.maps_outcome->setMaximumHeight(7 * c.maps_outcome->fontMetrics().lineSpacing());
  layout->addWidget(c.maps_outcome);

  connect(c.refresh_button, &QPushButton::clicked, this, [this] { refresh(); });
  connect(c.upload_button, &QPushButton::clicked, this, [this] { upload_maps(); });
  connect(c.delete_button, &QPushButton::clicked, this, [this] { remove_selected(); });
  connect(c.rename_button, &QPushButton::clicked, this, [this] { rename_selected(); });
  connect(c.download_button, &QPushButton::clicked, this, [this] { download_selected(); });
  // The delete, rename and download buttons depend on how many packages are selected, so each
  // change of selection evaluates them again.
  connect(c.maps_table, &QTableWidget::itemSelectionChanged, this, [this] { update_controls(); });
  // The list follows the storage it names.
  connect(storage, &QComboBox::currentIndexChanged, this, [this] {
    if (live_)
      refresh();
  });
  return page;
}

// Returning true keeps the key from the table; other events go on as usual. The keys bypass the
// enabled state of the buttons, so the called methods must check `idle()` and the selection
// themselves.
bool ServiceTools::eventFilter(QObject* watched, QEvent* event) {
  if (watched == controls_.maps_table && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_F2) {
      rename_selected();
      return true;
    }
    if (key == Qt::Key_Delete) {
      remove_selected();
      return true;
    }
    // Return is the key of the main block and Enter that of the numeric keypad.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      download_selected();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// With `enabled` false the selection counts as empty, which turns off the three package buttons as
// well. Renaming needs exactly one package, because one new name is asked for.
void ServiceTools::update_maps_controls(bool enabled) {
  const ToolsControls& c = controls_;
  const std::size_t chosen = enabled ? selected_packages().size() : 0;
  c.storage_box->setEnabled(enabled);
  c.refresh_button->setEnabled(enabled);
  c.upload_button->setEnabled(enabled);
  c.delete_button->setEnabled(chosen > 0);
  c.download_button->setEnabled(chosen > 0);
  c.rename_button->setEnabled(chosen == 1);
}

// These codes go into the commands. "sd" is also the code `storage_label` tests for, so the two
// must stay in step.
QString ServiceTools::chosen_storage_code() const {
  return controls_.storage_box->currentIndex() == 1 ? QStringLiteral("sd")
                                                    : QStringLiteral("internal");
}

// Gives indexes into `listed_`, not table rows, in ascending order. The set is needed because a
// selected row contributes one item per cell, so one package would otherwise appear several times.
// The indexes hold only until the next listing replaces `listed_`.
std::vector<std::size_t> ServiceTools::selected_packages() const {
  std::set<std::size_t> rows;
  for (const QTableWidgetItem* item : controls_.maps_table->selectedItems()) {
    const QTableWidgetItem* first = controls_.maps_table->item(item->row(), kName);
    // A row without a name cell has no index to read, so it is passed over.
    if (first == nullptr)
      continue;
    const auto index = static_cast<std::size_t>(first->data(Qt::UserRole).toULongLong());
    // `show_maps_result` replaces `listed_` before the table is rebuilt, so an old row can still
    // carry an index past the end of a shorter list.
    if (index < listed_.size())
      rows.insert(index);
  }
  return {rows.begin(), rows.end()};
}

// ---- actions ------------------------------------------------------------------------------------

void ServiceTools::refresh() {
  if (!live_)
    return;
  Json fields = Json::object();
  fields["storage"] = from_q(chosen_storage_code());
  submit(Tab::maps, manage_command("map_list", std::move(fields)),
         QStringLiteral("Odczyt listy map: %1…").arg(controls_.storage_box->currentText()));
}

// First half of an upload: choose files, name the map, then check the files in the background.
// `maps_checked` takes the outcome and either reports the refusals or goes on to `start_upload`.
void ServiceTools::upload_maps() {
  if (!idle())
    return;
  const QStringList files = window_.dialogs()->open_files(
      this, QStringLiteral("Wybierz paczki ZIP jednej mapy"), file_folder(), kZipFilters);
  if (files.isEmpty())
    return;
  // Remembered before the name is asked for, so the folder is kept even when the user cancels
  // there.
  remember_folder(files.front());
  const std::optional<QString> typed = window_.dialogs()->ask_text(
      this, QStringLiteral("Nazwa mapy"),
      QStringLiteral("Podaj nazwę mapy, np. obwód 9-18.\nCzęści otrzymają dopisek _zip1, _zip2…"),
      suggested_map_name(QFileInfo(files.front()).fileName()));
  if (!typed)
    return;
  // A name of spaces alone is empty after stripping and ends the upload like a cancelled dialog.
  const std::string name = strip(from_q(*typed));
  if (name.empty())
    return;
  // Every file is checked here as the client would check it: a wrong file is named beside the
  // list and nothing is sent, so the session goes on.
  checking_maps_ = true;
  begin_check(QStringLiteral("Sprawdzanie wybranych paczek na tym komputerze…"));
  // Clears the outcome of the previous job, so an old message isn't read as the result of this
  // check.
  show_outcome(Tab::maps, {}, false);
  // Runs on a pool thread, because reading large archives would freeze the window. It captures
  // copies of `files` and `name` and not `this`, so it can't touch widgets or members; all it
  // finds travels back in the returned outcome.
  checks_.setFuture(QtConcurrent::run([files, name] {
    CheckOutcome outcome;
    outcome.name = name;
    std::vector<Json> items;
    for (const QString& file : files) {
      Json item = Json::object();
      item["local_path"] = from_q(file);
      item["file_name"] = from_q(QFileInfo(file).fileName());
      items.push_back(std::move(item));
    }
    std::vector<Json> named;
    try {
      // Names the parts of the whole set at once. If it throws, there is one refusal for the set
      // and no archive is opened.
      named = named_map_files(items, name);
    } catch (const std::exception& refused) {
      outcome.refusals << QString::fromUtf8(refused.what());
      return outcome;
    }
    for (const Json& item : named) {
      const QString path = to_q(item["local_path"].get<std::string>());
      // A refusal names the file as the user chose it, while the accepted package below carries
      // the name it will have in the base.
      const QString shown = QFileInfo(path).fileName();
      try {
        // The path is built from UTF-16, so Polish letters in a folder or file name don't depend
        // on the system code page.
        const std::filesystem::path local(path.toStdU16String());
        validate_zip(local);
        outcome.packages.push_back({to_q(item["file_name"].get<std::string>()),
                                    static_cast<std::int64_t>(std::filesystem::file_size(local))});
      } catch (...) {
        // The loop goes on after a refusal, so the user sees all wrong files in one pass. Such an
        // outcome holds fewer packages than paths, and `maps_checked` stops it before
        // `start_upload`.
        outcome.refusals << local_check_text(std::current_exception(), shown);
      }
    }
    for (const QString& file : files)
      outcome.paths.push_back(file);
    return outcome;
  }));
}

// The checking state is cleared before the branch, so it ends whether the files were refused or
// accepted. One refused file stops the whole set.
void ServiceTools::maps_checked(const CheckOutcome& outcome) {
  checking_maps_ = false;
  end_check();
  if (!outcome.refusals.isEmpty()) {
    show_outcome(
        Tab::maps,
        QStringLiteral("Nie wysłano żadnej paczki.\n") + outcome.refusals.join(QLatin1Char('\n')),
        true);
    // The journal gets the same refusals joined by semicolons, which keeps them in one entry line.
    note(QStringLiteral("Wgrywanie odrzucone na tym komputerze: %1")
             .arg(outcome.refusals.join(QStringLiteral("; "))));
    return;
  }
  start_upload(outcome);
}

// Second half of an upload, entered with packages that passed the check. It asks for consent with
// the measured sizes and then submits a single command for all the files.
void ServiceTools::start_upload(const CheckOutcome& outcome) {
  std::int64_t total = 0;
  QStringList lines;
  for (const JobProgress::Package& package : outcome.packages) {
    total += package.size;
    // Both values go in through one `arg` call, so a "%2" inside a file name stays plain text and
    // isn't replaced in turn.
    lines << QStringLiteral("• %1 (%2)").arg(package.name, size_text(package.size));
  }
  const QString storage = controls_.storage_box->currentText();
  // `idle()` is asked again because the check ran in the background and the state may have changed
  // since `upload_maps` tested it. It stands first, so no question appears when the upload can't
  // start.
  if (!idle() ||
      !window_.dialogs()->ask_ok_cancel(
          this, QStringLiteral("Wgrywanie mapy"),
          QStringLiteral("Paczki sprawdzone na tym komputerze (%1, razem %2):\n%3\nZapis: %4\n\n"
                         "Rozpocząć przesyłanie?")
              .arg(packages_text(outcome.packages.size()), size_text(total),
                   lines.join(QLatin1Char('\n')), storage),
          QStringLiteral("Wgraj do bazy"))) {
    return;
  }
  // The command carries the paths as the user chose them; the map name goes beside them in its own
  // field.
  Json paths = Json::array();
  for (const QString& path : outcome.paths)
    paths.push_back(from_q(path));
  Json cmd = Json::object();
  cmd["action"] = "upload";
  cmd["files"] = std::move(paths);
  cmd["name"] = outcome.name;
  cmd["storage"] = from_q(chosen_storage_code());
  // The packages go along with their sizes, from which JobProgress works out the percent and the
  // time left of the whole upload.
  submit(Tab::maps, cmd,
         QStringLiteral("Wgrywanie mapy %1 (%2) do: %3")
             .arg(quoted(to_q(outcome.name)), packages_text(outcome.packages.size()), storage),
         JobProgress::Kind::upload, outcome.packages);
}

// Asks once for the whole selection and then submits one `map_delete` per package, identified by
// its entry id.
void ServiceTools::remove_selected() {
  const std::vector<std::size_t> rows = selected_packages();
  if (!idle() || rows.empty())
    return;
  QString question;
  // The question names `listed_storage_`, the storage the shown rows came from, and not the text
  // of the box, which may already point elsewhere.
  if (rows.size() == 1) {
    question = QStringLiteral("Usunąć z bazy (%1) paczkę %2?\nTej operacji nie można cofnąć.")
                   .arg(listed_storage_, quoted(to_q(listed_[rows.front()].name)));
  } else {
    QStringList names;
    for (std::size_t row : rows)
      names << QStringLiteral("• %1").arg(to_q(listed_[row].name));
    question = QStringLiteral(
                   "Usunąć z bazy (%1) wybrane paczki (%2)?\n%3\nTej operacji nie "
                   "można cofnąć.")
                   .arg(listed_storage_, packages_text(rows.size()), names.join(QLatin1Char('\n')));
  }
  if (!window_.dialogs()->ask_yes_no(this, QStringLiteral("Usuwanie paczek"), question))
    return;
  for (std::size_t row : rows) {
    Json fields = Json::object();
    fields["entry_id"] = listed_[row].id;
    submit(Tab::maps, manage_command("map_delete", std::move(fields)),
           QStringLiteral("Usuwanie paczki: %1…").arg(to_q(listed_[row].name)));
  }
  // Asked for after the last deletion, so the table is filled from what the client then reports
  // and not edited locally.
  refresh();
}

void ServiceTools::rename_selected() {
  const std::vector<std::size_t> rows = selected_packages();
  if (!idle() || rows.size() != 1)
    return;
  // A copy, so the id and the old name stay those shown in the question even if `listed_` is
  // replaced while the dialog is open.
  const Listed package = listed_[rows.front()];
  const std::optional<QString> typed = window_.dialogs()->ask_text(
      this, QStringLiteral("Zmiana nazwy paczki"),
      QStringLiteral("Nowa nazwa paczki %1 (końcówka .zip zostanie dopisana, gdy jej brak):")
          .arg(quoted(to_q(package.name))),
      to_q(package.name));
  if (!typed)
    return;
  std::string name = strip(from_q(*typed));
  if (name.empty())
    return;
  // The test ignores case, so "Las.ZIP" is kept and "Las" becomes "Las.zip".
  if (!to_q(name).endsWith(QStringLiteral(".zip"), Qt::CaseInsensitive))
    name += ".zip";
  // Compared after the ending is added, so typing "Las" for "Las.zip" counts as the same name. A
  // change of letter case alone is a different name and goes on.
  if (name == package.name) {
    show_outcome(Tab::maps, QStringLiteral("Podano tę samą nazwę. Wpisz inną nazwę paczki."), true);
    return;
  }
  // The client would refuse the name for the same reasons: say so before anything is sent.
  try {
    // Called for its exception alone; a name that passes goes into the command as typed, with its
    // ending.
    valid_new_name(Json(name));
  } catch (const ValidationError& refused) {
    show_outcome(Tab::maps,
                 QStringLiteral("%1 Wpisana nazwa: %2. Popraw ją i spróbuj ponownie.")
                     .arg(to_q(refused.what()), quoted(to_q(name))),
                 true);
    return;
  }
  Json fields = Json::object();
  fields["entry_id"] = package.id;
  fields["name"] = name;
  submit(Tab::maps, manage_command("map_rename", std::move(fields)),
         QStringLiteral("Zmiana nazwy paczki: %1…").arg(to_q(package.name)));
  refresh();
}

// One dialog serves the whole selection: the first package takes the chosen path, and the others
// go to the same folder under their own names.
void ServiceTools::download_selected() {
  const std::vector<std::size_t> rows = selected_packages();
  if (!idle() || rows.empty())
    return;
  // `selected_packages` sorts its indexes, so the suggested name is that of the selected package
  // listed first by the client, whatever order the table shows.
  const QString first = QDir(file_folder()).filePath(to_q(listed_[rows.front()].name));
  const QString destination = window_.dialogs()->save_file(
      this,
      rows.size() == 1 ? QStringLiteral("Zapisz paczkę mapy")
                       : QStringLiteral("Zapisz paczki mapy (pozostałe w tym samym folderze)"),
      first, QStringLiteral("Mapy eRUVO ZIP (*.zip)"));
  if (destination.isEmpty())
    return;
  remember_folder(destination);
  const QDir folder = QFileInfo(destination).dir();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Listed& package = listed_[rows[i]];
    const QString path = i == 0 ? destination : folder.filePath(to_q(package.name));
    Json fields = Json::object();
    fields["entry_id"] = package.id;
    Json cmd = manage_command("map_download", std::move(fields));
    cmd["destination"] = from_q(path);
    // The size comes from the listing, where an unreadable one was stored as 0. The percent is
    // then absent until a progress event brings the measured total.
    cmd["size"] = package.size;
    // Each package is submitted as a download of its own, so the percent and the time left cover
    // that package and not the whole selection.
    submit(Tab::maps, cmd, QStringLiteral("Pobieranie paczki: %1").arg(to_q(package.name)),
           JobProgress::Kind::download, {{to_q(package.name), package.size}});
  }
}

// ---- results ------------------------------------------------------------------------------------

void ServiceTools::show_maps_result(const std::string& op, const Json& result) {
  const auto text = [&result](const char* name) { return to_q(json_text(member(result, name))); };
  if (op == "map_list") {
    // The old list is dropped whole, so indexes taken from it earlier no longer point to the same
    // packages.
    listed_.clear();
    for (const Json& row : member(result, "maps")) {
      Listed package;
      package.id = json_text(member(row, "id"));
      package.name = json_text(member(row, "name"));
      package.size = whole_number(member(row, "size")).value_or(0);
      listed_.push_back(std::move(package));
    }
    // Taken from the result and not from the box, whose choice may have changed since the command
    // was submitted.
    listed_storage_ = storage_label(json_text(member(result, "storage")));
    show_listing();
  } else if (op == "map_delete") {
    show_outcome(
        Tab::maps,
        QStringLiteral("Usunięto paczkę z bazy (%1): %2").arg(listed_storage_, text("deleted")),
        false);
    // The journal text is read back from the pane, so `show_outcome` must come first.
    note(controls_.maps_outcome->text());
  } else if (op == "map_rename") {
    show_outcome(Tab::maps,
                 QStringLiteral("Zmieniono nazwę paczki %1 na %2.")
                     .arg(quoted(text("renamed")), quoted(text("name"))),
                 false);
    note(controls_.maps_outcome->text());
  } else if (op == "map_download") {
    const QString path = QDir::toNativeSeparators(text("downloaded"));
    const QString digest = text("sha256");
    // The button callbacks hold copies of the path and the digest, because they run long after
    // `result` is gone.
    show_outcome(
        Tab::maps, QStringLiteral("Pobrano i sprawdzono paczkę: %1\nSHA-256: %2").arg(path, digest),
        false,
        {{QStringLiteral("Kopiuj SHA-256"),
          [digest] { QApplication::clipboard()->setText(digest); }},
         {QStringLiteral("Kopiuj ścieżkę"), [path] { QApplication::clipboard()->setText(path); }},
         {QStringLiteral("Otwórz folder"),
          [path] { QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).path())); }}});
    // The outcome has two lines; the break becomes a semicolon so that the journal entry stays on
    // one.
    note(controls_.maps_outcome->text().replace(QLatin1Char('\n'), QStringLiteral("; ")));
  }
}

// Rebuilds the table and the caption from `listed_` and `listed_storage_`, which must both be set
// before the call.
void ServiceTools::show_listing() {
  QTableWidget* table = controls_.maps_table;
  table->clearSelection();
  // Going through zero rows deletes the old cells, so none of them remains under the new list.
  table->setRowCount(0);
  table->setRowCount(static_cast<int>(listed_.size()));
  QStringList maps;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < listed_.size(); ++i) {
    const Listed& package = listed_[i];
    const QString name = to_q(package.name);
    const auto [map, part] = map_and_part(name);
    // Several parts of one map are named once in the caption, in the order in which the client
    // lists them.
    if (!maps.contains(map))
      maps << map;
    total += package.size;
    auto* map_item = new QTableWidgetItem(map);
    // The cell carries the number beside its text, because as text "10" sorts before "2".
    auto* part_item = new SortedItem(part > 0 ? QString::number(part) : QStringLiteral("—"), part);
    part_item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* name_item = new QTableWidgetItem(name);
    // Ties the row to its place in `listed_`; `selected_packages` reads it back after any sorting.
    name_item->setData(Qt::UserRole, static_cast<qulonglong>(i));
    // The byte count goes along with the text, since sizes written in different units don't sort
    // by their letters.
    auto* size_item = new SortedItem(size_text(package.size), static_cast<double>(package.size));
    size_item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    size_item->setToolTip(exact_size_text(package.size));
    const int row = static_cast<int>(i);
    table->setItem(row, kMap, map_item);
    table->setItem(row, kPart, part_item);
    table->setItem(row, kName, name_item);
    table->setItem(row, kSize, size_item);
  }
  // Sorting waits until all cells are in place, because the loop addresses rows by the index in
  // `listed_`. It restores the order the user chose before the refresh.
  if (const QHeaderView* header = table->horizontalHeader(); header->isSortIndicatorShown())
    table->sortItems(header->sortIndicatorSection(), header->sortIndicatorOrder());
  QString caption;
  // `storage_label` gives a non-empty label for any code, so an empty one means that no listing
  // has arrived yet. That differs from a listing without packages, handled next.
  if (listed_storage_.isEmpty()) {
    caption = live_ ? QStringLiteral("Kliknij „Odśwież”, aby odczytać listę map z bazy.")
                    : QStringLiteral("Lista map pojawi się po połączeniu z klientem.");
  } else if (listed_.empty()) {
    caption = QStringLiteral("%1: brak paczek map.").arg(listed_storage_);
  } else {
    caption = QStringLiteral("%1: %2 (%3), %4 %5.")
                  .arg(listed_storage_, packages_text(listed_.size()), size_text(total),
                       maps.size() == 1 ? QStringLiteral("mapa:") : QStringLiteral("mapy:"),
                       maps.join(QStringLiteral(", ")));
  }
  // The free space is added for the internal storage alone, from the `df` text in `base_`. If
  // `free_bytes` can't read it, the caption simply goes without it.
  if (listed_storage_ == kInternalLabel && base_.is_object() && base_.contains("storage")) {
    if (const auto free = free_bytes(to_q(json_text(base_["storage"]))))
      caption += QStringLiteral(" Wolne miejsce: %1.").arg(size_text(*free));
  }
  controls_.maps_caption->setText(caption);
  // The old rows and their selection are gone, so the package buttons must be evaluated again.
  update_controls();
}

}  // namespace drovane
