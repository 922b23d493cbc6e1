#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovane {

// The service keys the relay accepts from operators, held only as SHA-256 digests.
class OperatorKeys {
 public:
  // Lines of "<64 hex digits> [label]"; blank lines and lines starting with "#" are skipped.
  // Any other line, a key in the clear above all, is refused with a ValidationError naming the
  // line but not its content; so is a text without a single key.
  static OperatorKeys parse(std::string_view text);
  // As parse; LocalIoError when the file cannot be read.
  static OperatorKeys load(const std::filesystem::path& file);

  // How the audit log names the key that matches `key` (its label, or the start of its digest);
  // nothing when none matches. Every entry is compared, each in constant time.
  std::optional<std::string> match(std::string_view key) const;

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string digest;
    std::string name;
  };
  std::vector<Entry> entries_;
};

// The key of a key file in the operator panel's format: after a leading byte-order mark and
// trimming, the text after the "=" of the first line that begins with "OPERATOR_KEY=", trimmed,
// or else the whole content. Nothing when that is not valid UTF-8 of 40 to 256 characters
// without white space, which the panel would refuse as well.
std::optional<std::string> key_from_key_file(std::string_view content);

// The keys-file line that accepts `key`: its digest, then the label when there is one.
std::string keys_file_line(std::string_view key, std::string_view label);

}  // namespace drovane
