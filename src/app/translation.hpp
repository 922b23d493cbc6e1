#pragma once

#include <memory>

#include <QString>
#include <QStringList>
#include <QTranslator>

namespace drovane {

// Qt's own texts (the file dialogs, standard buttons) in Polish: Qt's Polish catalogue from the
// first of `folders` that holds one, installed into the application until the returned object
// dies. Absent when no folder holds it; the window's questions name their buttons themselves.
std::unique_ptr<QTranslator> install_polish_qt_texts(const QStringList& folders);

// Where Qt's catalogues are looked for: `shipped` (the application's own copy), then the folder
// of the Qt that the program runs on.
QStringList qt_translation_folders(const QString& shipped);

}  // namespace drovane
