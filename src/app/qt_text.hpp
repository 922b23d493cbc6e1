#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <QString>

namespace drovane {

inline QString to_q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string from_q(const QString& text) {
  return text.toStdString();
}

inline QString path_to_q(const std::filesystem::path& path) {
  return QString::fromStdU16String(path.u16string());
}

}  // namespace drovane
