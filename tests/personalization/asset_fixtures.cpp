/*
 * Builds PNG, JPEG and ZIP bytes in memory, field by field, with zlib as the only library behind
 * them. PNG and JPEG store numbers high byte first and ZIP low byte first, hence the two sets of
 * put helpers, which append to the string they are given. The PNG builders differ in how they make
 * the IDAT data and then hand their chunks to png_chunks. Results repeat from run to run, since
 * noise depends on its size and salt alone.
 */
#include "personalization/asset_fixtures.hpp"

#include <random>
#include <stdexcept>

#include <zlib.h>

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

void put32_be(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((v >> shift) & 0xFF);
}

void put16_be(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

// A window_bits of 15 gives a zlib stream, as a PNG's IDAT holds; -15 gives bare deflate data, as
// a ZIP entry holds. deflateBound makes the buffer large enough for one deflate call to finish the
// whole input.
std::string compress(std::string_view data, int window_bits, int level = 6) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // The length is taken before deflateEnd, and rc is tested after it, so that the stream is freed
  // even when the function throws.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END)
    throw std::runtime_error("deflate");
  return out;
}

std::string noise(std::size_t size, unsigned salt) {
  std::mt19937 random(salt);
  std::string out(size, '\0');
  for (auto& c : out)
    c = static_cast<char>(random() & 0xFF);
  return out;
}

}  // namespace

std::uint32_t crc_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string flip(std::string bytes, std::size_t at) {
  // XOR with a nonzero value changes the byte whatever it was; a second flip at the same place
  // restores it.
  bytes.at(at) = static_cast<char>(bytes[at] ^ 0x5A);
  return bytes;
}

std::string ihdr(std::uint32_t width, std::uint32_t height) {
  std::string data;
  put32_be(data, width);
  put32_be(data, height);
  data += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  return data;
}

std::string png_chunks(const std::vector<std::pair<std::string, std::string>>& chunks) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  for (const auto& [type, data] : chunks) {
    put32_be(out, static_cast<std::uint32_t>(data.size()));
    out += type;
    out += data;
    // A chunk's CRC covers its type and data but not its length.
    put32_be(out, crc_of(type + data));
  }
  return out;
}

std::string png(std::uint32_t width, std::uint32_t height, std::size_t data_bytes) {
  std::string idat;
  if (data_bytes == 0) {
    // A row is one filter byte and three bytes a pixel, matching ihdr: 320 by 240 gives 961 * 240
    // = 230,640 zero bytes, a black image.
    const std::string rows((static_cast<std::size_t>(width) * 3 + 1) * height, '\0');
    idat = compress(rows, 15);
  } else {
    // These bytes are no zlib stream, so the file holds up only for a reader that stops at the
    // chunks and their CRCs. Equal arguments give equal bytes.
    idat = noise(data_bytes, width ^ height);
  }
  return png_chunks({{"IHDR", ihdr(width, height)}, {"IDAT", idat}, {"IEND", ""}});
}

std::string png_photo(std::uint32_t width, std::uint32_t height, unsigned salt) {
  const std::size_t row = static_cast<std::size_t>(width) * 3 + 1;
  std::string rows = noise(row * height, salt);
  // The noise fills the filter bytes too, and PNG defines only types 0 to 4, so the first byte of
  // each row is cleared.
  for (std::size_t at = 0; at < rows.size(); at += row)
    rows[at] = '\0';  // filter type None
  return png_chunks({{"IHDR", ihdr(width, height)}, {"IDAT", compress(rows, 15, 0)}, {"IEND", ""}});
}

std::string jpeg(std::uint32_t width, std::uint32_t height, std::size_t scan_bytes) {
  std::string out("\xFF\xD8", 2);
  out += std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  out += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');
  out += std::string("\xFF\xC0\x00\x11\x08", 5);
  put16_be(out, height);
  put16_be(out, width);
  out += std::string("\x03\x01\x11\x00\x02\x11\x00\x03\x11\x00", 10);
  out += std::string("\xFF\xC4\x00\x13\x00", 5) + std::string(16, '\0');
  out += std::string("\xFF\xDA\x00\x0C\x03\x01\x00\x02\x00\x03\x00\x00\x3F\x00", 14);
  // The values run from 0 to 0xFD, so the scan holds no 0xFF that could be taken for the start of
  // a marker.
  for (std::size_t i = 0; i < scan_bytes; ++i)
    out += static_cast<char>(i % 0xFE);
  out += std::string("\xFF\xD9", 2);
  return out;
}

std::string raw_zip(const std::vector<RawEntry>& entries) {
  std::string out;
  std::string directory;
  for (const auto& e : entries) {
    const std::string stored = e.method == 8 ? compress(e.data, -15) : e.data;
    const std::uint32_t crc = e.crc.value_or(crc_of(e.data));
    // The central directory points back to the local header, so the offset is taken before the
    // entry appends anything.
    const auto offset = static_cast<std::uint32_t>(out.size());
    out += "PK\x03\x04";
    put16(out, 20);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, 0);
    put16(out, 0x21);  // 1980-01-01
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(stored.size()));
    put32(out, static_cast<std::uint32_t>(e.data.size()));
    const std::string& local_name = e.local_name.value_or(e.name);
    put16(out, static_cast<std::uint32_t>(local_name.size()));
    put16(out, static_cast<std::uint32_t>(e.local_extra.size()));
    out += local_name;
    out += e.local_extra;
    out += stored;

    directory += "PK\x01\x02";
    put16(directory, e.unix_mode ? 0x0314 : 0x0014);  // made by Unix or MS-DOS
    put16(directory, 20);
    put16(directory, e.flags);
    put16(directory, e.method);
    put16(directory, 0);
    put16(directory, 0x21);
    put32(directory, crc);
    put32(directory, static_cast<std::uint32_t>(stored.size()));
    put32(directory, static_cast<std::uint32_t>(e.data.size()));
    put16(directory, static_cast<std::uint32_t>(e.name.size()));
    put16(directory, static_cast<std::uint32_t>(e.central_extra.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    // The mode fills the upper half of the external attributes: 0120777 is 0xA1FF and is written
    // as 0xA1FF0000.
    put32(directory, e.unix_mode ? (*e.unix_mode << 16) : 0);
    put32(directory, offset);
    directory += e.name;
    directory += e.central_extra;
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  out += "PK\x05\x06";
  put16(out, 0);
  put16(out, 0);
  // The counts are 16 bits wide and no ZIP64 record is written, so the archive can describe at
  // most 65,535 entries.
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

}  // namespace drovane::testing
