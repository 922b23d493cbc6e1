#include "support/zip_fixture.hpp"

#include <fstream>
#include <random>
#include <stdexcept>

#include <zip.h>
#include <zlib.h>

#include "common/ids.hpp"

namespace drovane::testing {

namespace {

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A failure gives up the archive, so that neither the handle nor a half-written file stays.
void check(bool ok, zip_t* za, const char* what) {
  if (ok)
    return;
  const std::string message = std::string(what) + ": " + zip_strerror(za);
  zip_discard(za);
  throw std::runtime_error(message);
}

}  // namespace

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  if (entries.empty()) {
    // The writer leaves no file for an empty archive: its end record alone.
    std::string end_record(22, '\0');
    end_record.replace(0, 4, "PK\x05\x06");
    write_file(path, end_record);
    return;
  }
  int error = 0;
  // libzip takes UTF-8 file names everywhere, Windows included.
  const std::u8string name = path.u8string();
  zip_t* za =
      zip_open(reinterpret_cast<const char*>(name.c_str()), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!za)
    throw std::runtime_error("zip_open failed: " + std::to_string(error));
  for (const auto& e : entries) {
    zip_int64_t index = -1;
    if (e.folder) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      const std::string& data = e.shared ? *e.shared : e.data;
      zip_source_t* source = zip_source_buffer(za, data.data(), data.size(), 0);
      check(source != nullptr, za, "zip_source_buffer");
      index = zip_file_add(za, e.name.c_str(), source, ZIP_FL_ENC_RAW);
      if (index < 0)
        zip_source_free(source);
    }
    check(index >= 0, za, "zip_file_add");
    const auto i = static_cast<zip_uint64_t>(index);
    check(zip_set_file_compression(za, i, ZIP_CM_STORE, 0) == 0, za, "compression");
    if (e.unix_mode) {
      check(zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16) == 0, za,
            "attributes");
    }
    for (const auto& [id, field] : e.central_extra) {
      check(zip_file_extra_field_set(za, i, id, ZIP_EXTRA_FIELD_NEW,
                                     reinterpret_cast<const zip_uint8_t*>(field.data()),
                                     static_cast<zip_uint16_t>(field.size()), ZIP_FL_CENTRAL) == 0,
            za, "extra field");
    }
    if (e.encrypted) {
      check(zip_file_set_encryption(za, i, ZIP_EM_AES_128, "haslo") == 0, za, "encryption");
    }
  }
  check(zip_close(za) == 0, za, "zip_close");
}

std::string unicode_path_field(std::uint32_t name_crc, const std::string& unicode) {
  std::string field(1, '\x01');
  for (int i = 0; i < 4; ++i)
    field += static_cast<char>((name_crc >> (8 * i)) & 0xFF);
  return field + unicode;
}

std::uint32_t crc_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string deflated(std::string_view data, int window_bits, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END)
    throw std::runtime_error("deflate");
  return out;
}

std::string raw_zip(const std::vector<RawEntry>& entries,
                    const std::vector<std::vector<std::size_t>>& directories) {
  std::string out;
  std::vector<std::uint32_t> offsets;
  std::vector<std::string> stored_data(entries.size());
  std::vector<std::uint32_t> crcs;
  // The entry whose header, data, method and CRC-32 each entry's directory record describes.
  std::vector<std::size_t> source;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const RawEntry& e = entries[i];
    if (e.shares) {
      source.push_back(source.at(*e.shares));
      offsets.push_back(offsets.at(*e.shares));
      crcs.push_back(crcs.at(*e.shares));
      continue;
    }
    source.push_back(i);
    stored_data[i] = e.method == 8 ? deflated(e.data) : e.data;
    crcs.push_back(e.crc.value_or(crc_of(e.data)));
    const std::string& stored = stored_data[i];
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    out += "PK\x03\x04";
    put16(out, 20);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, 0);
    put16(out, 0x21);  // 1980-01-01
    put32(out, crcs.back());
    put32(out, static_cast<std::uint32_t>(stored.size()));
    put32(out, static_cast<std::uint32_t>(e.data.size()));
    const std::string& local_name = e.local_name.value_or(e.name);
    put16(out, static_cast<std::uint32_t>(local_name.size()));
    put16(out, static_cast<std::uint32_t>(e.local_extra.size()));
    out += local_name;
    out += e.local_extra;
    out += stored;
  }
  for (const auto& listed : directories) {
    std::string directory;
    for (const auto i : listed) {
      const RawEntry& e = entries.at(i);
      const RawEntry& data = entries[source[i]];
      directory += "PK\x01\x02";
      put16(directory, e.unix_mode ? 0x0314 : 0x0014);  // made by Unix or MS-DOS
      put16(directory, 20);
      put16(directory, e.flags);
      put16(directory, data.method);
      put16(directory, 0);
      put16(directory, 0x21);
      put32(directory, crcs[i]);
      put32(directory, static_cast<std::uint32_t>(stored_data[source[i]].size()));
      put32(directory, static_cast<std::uint32_t>(data.data.size()));
      put16(directory, static_cast<std::uint32_t>(e.name.size()));
      put16(directory, static_cast<std::uint32_t>(e.central_extra.size()));
      put16(directory, 0);
      put16(directory, 0);
      put16(directory, 0);
      put32(directory, e.unix_mode ? (*e.unix_mode << 16) : 0);
      put32(directory, offsets[i]);
      directory += e.name;
      directory += e.central_extra;
    }
    const auto directory_offset = static_cast<std::uint32_t>(out.size());
    out += directory;
    out += "PK\x05\x06";
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(listed.size()));
    put16(out, static_cast<std::uint32_t>(listed.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, directory_offset);
    put16(out, 0);
  }
  return out;
}

std::string raw_zip(const std::vector<RawEntry>& entries) {
  std::vector<std::size_t> all(entries.size());
  for (std::size_t i = 0; i < all.size(); ++i)
    all[i] = i;
  return raw_zip(entries, {all});
}

std::string zip_bytes(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  write_zip(dir / "a.zip", entries);
  return read_file(dir / "a.zip");
}

std::string tile_data(std::size_t size, unsigned variant) {
  static const std::string signature("\x89PNG\r\n\x1a\n", 8);
  std::string data = signature.substr(0, std::min(size, signature.size()));
  std::mt19937 random(variant);
  while (data.size() < size)
    data += static_cast<char>(random() & 0xFF);
  return data;
}

TempDir::TempDir(const std::string& prefix)
    : path_(std::filesystem::temp_directory_path() / (prefix + new_id())) {
  std::filesystem::create_directory(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path.string());
  std::string bytes(std::filesystem::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out)
    throw std::runtime_error("cannot write " + path.string());
}

void patch_file(const std::filesystem::path& path, std::size_t offset, const std::string& bytes) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file)
    throw std::runtime_error("cannot patch " + path.string());
}

}  // namespace drovane::testing
