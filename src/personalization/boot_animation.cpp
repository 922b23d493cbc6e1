#include "personalization/boot_animation.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <libdeflate.h>
#include <zip.h>

#include "common/errors.hpp"
#include "common/local_path.hpp"
#include "common/ordered_runs.hpp"
#include "common/text.hpp"
#include "common/zip_archive.hpp"
#include "personalization/image_check.hpp"

namespace drovane {

namespace {

constexpr std::uint64_t kMaxEntries = 10'000;
constexpr std::uint64_t kMaxDescBytes = 8192;
constexpr std::uint64_t kMaxSide = 4096;
constexpr std::uint64_t kMaxFps = 120;
constexpr char kDescName[] = "desc.txt";
constexpr char kBadEntry[] = "Nieprawidłowy wpis w archiwum animacji.";
constexpr char kDamaged[] = "Uszkodzona animacja ZIP.";

// Frames are checked, and the other entries read, on a few threads once there is enough to read.
constexpr RunPlan kPlan{32ull << 20, 4};
constexpr std::size_t kReadPiece = 1 << 20;

struct Entry {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t stored = 0;  // bytes in the archive
  std::uint32_t crc = 0;
};

bool is_desc(std::string_view name) {
  return name == kDescName;
}

bool is_folder(std::string_view name) {
  return name.ends_with('/');
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number, held at a bound above every limit so that long digit runs cannot overflow.
std::uint64_t number(std::string_view digits) {
  std::uint64_t n = 0;
  for (const char c : digits)
    n = std::min<std::uint64_t>(n * 10 + static_cast<unsigned>(c - '0'), 1'000'000'000);
  return n;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ends_with_ignoring_case(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size())
    return false;
  return std::equal(suffix.begin(), suffix.end(),
                    s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) { return a == lower(b); });
}

// The folder (in lower case) of an entry named `folder/x.png`, `.jpg` or `.jpeg` directly in it,
// with a name before the extension; empty for any other entry.
std::string frame_folder(std::string_view name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos || name.find('/', slash + 1) != std::string_view::npos)
    return {};
  const std::string_view file = name.substr(slash + 1);
  for (const std::string_view ext : {".png", ".jpg", ".jpeg"}) {
    if (file.size() > ext.size() && ends_with_ignoring_case(file, ext)) {
      std::string folder(name.substr(0, slash));
      std::transform(folder.begin(), folder.end(), folder.begin(), lower);
      return folder;
    }
  }
  return {};
}

bool is_line_break(char32_t c) {
  return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D ||
         c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The kept lines of desc.txt: split at every line boundary, trimmed, without blank lines and
// comments.
std::vector<std::string> kept_lines(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF"))
    bytes.remove_prefix(3);
  if (const auto bad = first_invalid_utf8(bytes)) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "Plik desc.txt nie jest poprawnym tekstem UTF-8 (bajt 0x%02X na pozycji %zu).",
                  static_cast<unsigned char>(bytes[*bad]), *bad);
    throw ValidationError(text);
  }
  std::vector<std::string> lines;
  const std::u32string text = to_u32(bytes);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !is_line_break(text[i]))
      continue;
    std::string line = strip(to_utf8(std::u32string_view(text).substr(start, i - start)));
    if (!line.empty() && !line.starts_with('#'))
      lines.push_back(std::move(line));
    if (i + 1 < text.size() && text[i] == U'\r' && text[i + 1] == U'\n')
      ++i;
    start = i + 1;
  }
  return lines;
}

// The part folders that desc.txt names, in its order.
std::vector<std::string> part_folders(std::string_view desc) {
  const auto lines = kept_lines(desc);
  if (lines.empty())
    throw ValidationError("Nieprawidłowy nagłówek desc.txt.");
  const auto header = split(lines.front());
  if (header.size() < 3 || header.size() > 4 || !is_digits(header[0]) || !is_digits(header[1]) ||
      !is_digits(header[2]) || (header.size() == 4 && header[3] != "0" && header[3] != "1"))
    throw ValidationError("Nieprawidłowy nagłówek desc.txt.");
  const auto width = number(header[0]);
  const auto height = number(header[1]);
  const auto fps = number(header[2]);
  if (width == 0 || width > kMaxSide || height == 0 || height > kMaxSide || fps == 0 ||
      fps > kMaxFps)
    throw ValidationError("Nieprawidłowe wymiary lub liczba klatek na sekundę.");
  std::vector<std::string> folders;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto fields = split(lines[i]);
    if (fields.size() < 4 || (fields[0] != "p" && fields[0] != "c") || !is_digits(fields[1]) ||
        !is_digits(fields[2]))
      throw ValidationError("Nieobsługiwana linia desc.txt. Użyj standardowej animacji p/c.");
    const std::string_view folder = fields[3];
    if (!folder.starts_with("part") || !is_digits(folder.substr(4)))
      throw ValidationError("Nieprawidłowy katalog klatek.");
    folders.push_back(fields[3]);
  }
  if (folders.empty())
    throw ValidationError("Brak części animacji w desc.txt.");
  return folders;
}

// Whether a name of the entry, whichever some reader gives it, is unsafe, or decides otherwise
// than the ZIP reader's name `reported` whether the entry is desc.txt, a frame of which folder,
// or a folder.
bool names_refused(const StoredEntry& entry, std::string_view reported) {
  return zip_any_name_unsafe(entry, reported) || zip_names_disagree(entry, reported, is_desc) ||
         zip_names_disagree(entry, reported, frame_folder) ||
         zip_names_disagree(entry, reported, is_folder);
}

// An entry read through the archive's reader. A CRC mismatch, which the reader reports after the
// last byte, is noted for the CRC test rather than raised; any other failure means the entry
// cannot be read.
class EntrySource : public ByteSource {
 public:
  EntrySource(zip_t* za, std::uint64_t index, std::uint64_t size, const std::filesystem::path& path,
              char& crc_failed)
      : path_(path), crc_failed_(crc_failed), left_(size) {
    file_.reset(zip_fopen_index(za, index, 0));
    if (!file_)
      throw_zip_error(zip_get_error(za), path_);
  }

  std::size_t read(char* into, std::size_t size) override {
    if (ended_)
      return 0;
    const zip_int64_t got = zip_fread(file_.get(), into, size);
    if (got < 0) {
      zip_error_t* error = zip_file_get_error(file_.get());
      if (zip_error_code_zip(error) != ZIP_ER_CRC)
        throw_zip_error(error, path_);
      crc_failed_ = 1;
    }
    // Data longer or shorter than the entry's size fails the CRC test as well.
    const auto n = got > 0 ? static_cast<std::uint64_t>(got) : 0;
    if (n > left_ || (got == 0 && left_ != 0))
      crc_failed_ = 1;
    left_ -= std::min(n, left_);
    ended_ = got <= 0 || crc_failed_;
    return static_cast<std::size_t>(n);
  }

 private:
  const std::filesystem::path& path_;
  char& crc_failed_;
  std::uint64_t left_;
  ZipFile file_;
  bool ended_ = false;
};

// A stored entry read straight from the archive file, its CRC-32 checked as the reader would,
// a mismatch noted in the same way.
class StoredSource : public ByteSource {
 public:
  StoredSource(std::ifstream& in, const Entry& entry, const std::filesystem::path& path,
               char& crc_failed)
      : in_(in), entry_(entry), left_(entry.size), path_(path), crc_failed_(crc_failed) {}

  std::size_t read(char* into, std::size_t size) override {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
    if (n == 0)
      return 0;
    in_.read(into, static_cast<std::streamsize>(n));
    if (static_cast<std::size_t>(in_.gcount()) != n)
      throw LocalIoError(path_text(path_) + ": nie udało się odczytać " + decode_utf8(entry_.name) +
                         ".");
    crc_ = libdeflate_crc32(crc_, into, n);
    left_ -= n;
    if (left_ == 0 && crc_ != entry_.crc)
      crc_failed_ = 1;
    return n;
  }

 private:
  std::ifstream& in_;
  const Entry& entry_;
  std::uint64_t left_;
  const std::filesystem::path& path_;
  char& crc_failed_;
  std::uint32_t crc_ = 0;
};

// Reads what the image left unread, so that the whole entry passes its CRC check.
void drain(ByteSource& source, std::vector<char>& buffer) {
  while (source.read(buffer.data(), buffer.size()) > 0) {
  }
}

class AnimationCheck {
 public:
  explicit AnimationCheck(const std::filesystem::path& path)
      : path_(path), checked_(open_checked_zip(path, kBadEntry, early_names_check())) {}

  // The names judged before anything else is read, the stored name standing in for the
  // reader's (all must agree anyway), in entry order up to the first compressed file, whose
  // refusal comes first.
  static std::function<bool(const StoredEntry&)> early_names_check() {
    return [compressed = false](const StoredEntry& e) mutable {
      if (compressed)
        return false;
      if (names_refused(e, e.name))
        return true;
      compressed = !is_folder(e.name) && e.method != ZIP_CM_STORE;
      return false;
    };
  }

  void run() {
    const std::uint64_t count = checked_.entries.size();
    if (count > kMaxEntries)
      throw ValidationError("Animacja zawiera za dużo plików.");
    check_entries(count);
    const auto folders = part_folders(read_desc());
    check_frames(folders);
    crc_test();
  }

 private:
  // What one run of frames reads with: the archive file itself for stored entries whose place is
  // known, an archive reader of its own (the first run shares the check's) for the others.
  struct Readers {
    std::size_t run;
    ZipArchive own{};
    std::optional<std::ifstream> file{};
  };

  void check_entries(std::uint64_t count) {
    entries_.reserve(count);
    ZipNames seen;
    for (std::uint64_t i = 0; i < count; ++i) {
      const char* name = zip_get_name(checked_.archive.get(), i, ZIP_FL_ENC_RAW);
      zip_stat_t st;
      zip_stat_init(&st);
      if (!name || zip_stat_index(checked_.archive.get(), i, ZIP_FL_ENC_RAW, &st) != 0)
        throw_zip_error(zip_get_error(checked_.archive.get()), path_);
      const std::string_view text(name);
      const StoredEntry& stored = checked_.entries[i];
      if (names_refused(stored, text) || zip_is_encrypted(st) ||
          zip_is_symlink(checked_.archive.get(), i) || !seen.add(stored, text))
        throw ValidationError(kBadEntry);
      const bool folder = is_folder(text);
      if (!folder && (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE)
        throw ValidationError("Animacja wymaga ZIP bez kompresji (Store).");
      entries_.push_back(Entry{std::string(text), (st.valid & ZIP_STAT_SIZE) ? st.size : 0,
                               (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0,
                               (st.valid & ZIP_STAT_CRC) ? st.crc : 0});
      if (text == kDescName)
        desc_ = i;
    }
  }

  std::string read_desc() {
    if (desc_ == kNone || entries_[desc_].size > kMaxDescBytes)
      throw ValidationError("Brak poprawnego desc.txt.");
    ZipFile file(zip_fopen_index(checked_.archive.get(), desc_, 0));
    if (!file)
      throw_zip_error(zip_get_error(checked_.archive.get()), path_);
    std::string text;
    char piece[kMaxDescBytes + 1];
    zip_int64_t got = 0;
    while ((got = zip_fread(file.get(), piece, sizeof piece)) > 0) {
      text.append(piece, static_cast<std::size_t>(got));
      if (text.size() > kMaxDescBytes)
        throw ValidationError("Brak poprawnego desc.txt.");
    }
    // A CRC mismatch met here means desc.txt cannot be read: BadArchive, as the reader says; and
    // so does data shorter than its size, which the reader lets pass when its CRC-32 matches.
    if (got < 0)
      throw_zip_error(zip_file_get_error(file.get()), path_);
    if (text.size() != entries_[desc_].size)
      throw BadArchive(zip_error_text(ZIP_ER_INCONS));
    return text;
  }

  void check_frames(const std::vector<std::string>& folders) {
    std::unordered_map<std::string, std::vector<std::uint64_t>> frames;
    for (const auto& f : folders)
      frames.try_emplace(f);
    for (std::uint64_t i = 0; i < entries_.size(); ++i) {
      const auto found = frames.find(frame_folder(entries_[i].name));
      if (found != frames.end())
        found->second.push_back(i);
    }
    for (const auto& f : folders) {
      if (frames[f].empty())
        throw ValidationError("Brak klatek w " + f);
    }
    is_frame_.assign(entries_.size(), 0);
    crc_failed_.assign(entries_.size(), 0);
    std::vector<std::uint64_t> order;
    for (const auto& [folder, indices] : frames) {
      for (const auto i : indices) {
        order.push_back(i);
        is_frame_[i] = 1;
      }
    }
    // In archive order, so that the file is read front to back.
    std::sort(order.begin(), order.end());
    std::vector<std::uint64_t> weights;
    weights.reserve(order.size());
    for (const auto i : order)
      weights.push_back(entries_[i].size);
    run_in_order(weights, kPlan,
                 [&](std::size_t run, std::size_t begin, std::size_t end,
                     const std::function<bool()>& stop) {
                   Readers readers{run};
                   std::vector<char> buffer(kReadPiece);
                   for (std::size_t k = begin; k < end && !stop(); ++k)
                     check_frame(readers, order[k], buffer);
                 });
  }

  void check_frame(Readers& readers, std::uint64_t index, std::vector<char>& buffer) {
    if (std::ifstream* in = stored_data(readers, index)) {
      StoredSource source(*in, entries_[index], path_, crc_failed_[index]);
      check_frame_image(source, index, buffer);
    } else {
      EntrySource source(reader_for(readers.run, readers.own), index, entries_[index].size, path_,
                         crc_failed_[index]);
      check_frame_image(source, index, buffer);
    }
  }

  void check_frame_image(ByteSource& source, std::uint64_t index, std::vector<char>& buffer) {
    ImageReader image(source, decode_utf8(entries_[index].name), buffer);
    const ImageFacts facts = image.open();
    if ((facts.format != "PNG" && facts.format != "JPEG") ||
        std::max<std::uint64_t>(facts.width, facts.height) > kMaxSide)
      throw ValidationError("Nieprawidłowa klatka animacji.");
    image.verify();
    drain(source, buffer);
  }

  // The archive file placed at the data of a stored entry, which the archive's check found to be
  // its own; null for empty entries, whose CRC the reader does not check, and the archive reader
  // reads them.
  std::ifstream* stored_data(Readers& readers, std::uint64_t index) {
    const Entry& entry = entries_[index];
    if (entry.size == 0 || entry.stored != entry.size)
      return nullptr;
    if (!readers.file) {
      // Unbuffered: every read goes straight into the image's buffer, in one call.
      readers.file.emplace();
      readers.file->rdbuf()->pubsetbuf(nullptr, 0);
      readers.file->open(path_, std::ios::binary);
      if (!*readers.file)
        return nullptr;
    }
    std::ifstream& in = *readers.file;
    in.clear();
    in.seekg(static_cast<std::streamoff>(checked_.entries[index].data));
    return in.good() ? &in : nullptr;
  }

  // Every entry read to its end against its CRC-32, in archive order. desc.txt and the frames
  // were read whole already; a frame's mismatch noted then counts here, in its place.
  void crc_test() {
    std::vector<std::uint64_t> weights(entries_.size(), 0);
    for (std::uint64_t i = 0; i < entries_.size(); ++i) {
      if (!is_frame_[i] && i != desc_)
        weights[i] = entries_[i].size;
    }
    run_in_order(weights, kPlan,
                 [&](std::size_t run, std::size_t begin, std::size_t end,
                     const std::function<bool()>& stop) {
                   ZipArchive own;
                   zip_t* reader = reader_for(run, own);
                   std::vector<char> buffer(kReadPiece);
                   for (std::size_t i = begin; i < end && !stop(); ++i) {
                     if (crc_failed_[i])
                       throw ValidationError(kDamaged);
                     if (!is_frame_[i] && i != desc_)
                       zip_read_to_end(reader, i, buffer, path_, kDamaged);
                   }
                 });
  }

  // The archive already open serves the first run; every other run has a reader of its own.
  zip_t* reader_for(std::size_t run, ZipArchive& own) {
    if (run == 0)
      return checked_.archive.get();
    own = open_zip(path_);
    return own.get();
  }

  static constexpr std::uint64_t kNone = ~std::uint64_t{0};

  const std::filesystem::path& path_;
  CheckedZip checked_;
  std::vector<Entry> entries_;
  std::uint64_t desc_ = kNone;
  std::vector<char> is_frame_;
  std::vector<char> crc_failed_;
};

}  // namespace

void validate_boot_animation(const std::filesystem::path& path) {
  zip_check_in_memory([&] { AnimationCheck(path).run(); });
}

}  // namespace drovane
