#include "personalization/asset_fixtures.hpp"

#include <random>

namespace drovane::testing {

namespace {

void put32_be(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((v >> shift) & 0xFF);
}

void put16_be(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

std::string noise(std::size_t size, unsigned salt) {
  std::mt19937 random(salt);
  std::string out(size, '\0');
  for (auto& c : out)
    c = static_cast<char>(random() & 0xFF);
  return out;
}

}  // namespace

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
    const std::string rows((static_cast<std::size_t>(width) * 3 + 1) * height, '\0');
    idat = deflated(rows, 15);
  } else {
    idat = noise(data_bytes, width ^ height);
  }
  return png_chunks({{"IHDR", ihdr(width, height)}, {"IDAT", idat}, {"IEND", ""}});
}

std::string png_photo(std::uint32_t width, std::uint32_t height, unsigned salt) {
  const std::size_t row = static_cast<std::size_t>(width) * 3 + 1;
  std::string rows = noise(row * height, salt);
  for (std::size_t at = 0; at < rows.size(); at += row)
    rows[at] = '\0';  // filter type None
  return png_chunks({{"IHDR", ihdr(width, height)}, {"IDAT", deflated(rows, 15, 0)}, {"IEND", ""}});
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

}  // namespace drovane::testing
