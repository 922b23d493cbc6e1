#include "app/translation.hpp"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>

namespace drovane {

std::unique_ptr<QTranslator> install_polish_qt_texts(const QStringList& folders) {
  const QLocale polish(QLocale::Polish, QLocale::Poland);
  for (const QString& folder : folders) {
    auto translator = std::make_unique<QTranslator>();
    if (translator->load(polish, QStringLiteral("qtbase"), QStringLiteral("_"), folder) &&
        QCoreApplication::installTranslator(translator.get())) {
      return translator;
    }
  }
  return nullptr;
}

QStringList qt_translation_folders(const QString& shipped) {
  return {shipped, QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
}

}  // namespace drovane
