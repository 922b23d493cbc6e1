#include "personalization/image_check.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

#include <libdeflate.h>

#include "common/error_text.hpp"
#include "common/errors.hpp"
#include "common/local_path.hpp"
#include "common/text.hpp"

namespace drovane {

namespace {

// Large enough for any JPEG segment (65,535 bytes) at once, and reads in large pieces.
constexpr std::size_t kMinBuffer = 256 * 1024;

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFF;

// JPEG markers.
constexpr int kSoi = 0xD8;
constexpr int kEoi = 0xD9;
constexpr int kSos = 0xDA;
constexpr int kTem = 0x01;

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::uint32_t be16(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 8) | std::uint32_t{p[1]};
}

std::uint32_t crc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  return libdeflate_crc32(crc, data, size);
}

bool starts_with(const unsigned char* data, std::size_t size, std::string_view prefix) {
  return size >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0;
}

// Formats that are recognised only so that they are refused as the wrong kind of image rather
// than as no image at all.
const char* other_format(const unsigned char* data, std::size_t size) {
  using namespace std::string_view_literals;
  if (starts_with(data, size, "GIF87a"sv) || starts_with(data, size, "GIF89a"sv))
    return "GIF";
  if (starts_with(data, size, "BM"sv))
    return "BMP";
  if (starts_with(data, size, "RIFF"sv) && size >= 12 && std::memcmp(data + 8, "WEBP", 4) == 0)
    return "WEBP";
  if (starts_with(data, size, "II*\0"sv) || starts_with(data, size, "MM\0*"sv))
    return "TIFF";
  return nullptr;
}

bool is_chunk_letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The bit depths that PNG allows for each colour type.
bool valid_depth(unsigned colour, unsigned depth) {
  switch (colour) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

bool is_sof(int m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// Markers followed by a length and a segment that the walk passes over.
bool has_segment(int m) {
  return (m >= 0xC0 && m <= 0xCF) || (m >= 0xDB && m <= 0xDF) || (m >= 0xE0 && m <= 0xFE);
}

std::string hex(int m) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", m);
  return text;
}

}  // namespace

FileSource::FileSource(const std::filesystem::path& path)
    : path_(path), in_(path, std::ios::binary) {
  if (!in_) {
    const int error = errno;
    throw LocalIoError(path_text(path_) + ": " + system_error_text(error));
  }
}

std::size_t FileSource::read(char* into, std::size_t size) {
  in_.read(into, static_cast<std::streamsize>(size));
  if (in_.bad()) {
    const int error = errno;
    throw LocalIoError(path_text(path_) + ": " + system_error_text(error));
  }
  return static_cast<std::size_t>(in_.gcount());
}

ImageReader::ImageReader(ByteSource& source, std::string name, std::vector<char>& buffer)
    : source_(source), name_(std::move(name)), buffer_(buffer) {
  if (buffer_.size() < kMinBuffer)
    buffer_.resize(kMinBuffer);
}

bool ImageReader::fill(std::size_t n) {
  if (end_ - pos_ >= n)
    return true;
  if (pos_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ < n && !ended_) {
    const std::size_t got = source_.read(buffer_.data() + end_, buffer_.size() - end_);
    ended_ = got == 0;
    end_ += got;
  }
  return end_ >= n;
}

void ImageReader::need(std::size_t n) {
  if (!fill(n))
    ends_early();
}

const unsigned char* ImageReader::at() const {
  return reinterpret_cast<const unsigned char*>(buffer_.data()) + pos_;
}

std::size_t ImageReader::take(std::size_t max, const unsigned char*& data) {
  need(1);
  const std::size_t n = std::min(max, end_ - pos_);
  data = at();
  pos_ += n;
  return n;
}

void ImageReader::skip(std::uint64_t n) {
  const unsigned char* data = nullptr;
  while (n > 0)
    n -= take(static_cast<std::size_t>(std::min<std::uint64_t>(n, buffer_.size())), data);
}

void ImageReader::ends_early() const {
  throw LocalIoError(name_ + ": obraz kończy się przedwcześnie.");
}

void ImageReader::damaged(const std::string& what) const {
  throw BadImage(name_ + ": uszkodzony obraz " + facts_.format + " (" + what + ").");
}

ImageFacts ImageReader::open() {
  fill(sizeof kPngSignature);
  const std::size_t have = end_ - pos_;
  if (have >= sizeof kPngSignature && std::memcmp(at(), kPngSignature, sizeof kPngSignature) == 0)
    return open_png();
  if (have >= 3 && at()[0] == 0xFF && at()[1] == kSoi && at()[2] == 0xFF)
    return open_jpeg();
  fill(12);
  if (const char* other = other_format(at(), end_ - pos_)) {
    facts_.format = other;
    return facts_;
  }
  throw LocalIoError(name_ + ": nie rozpoznano formatu obrazu.");
}

void ImageReader::verify() {
  if (facts_.format == "PNG")
    verify_png();
  else if (facts_.format == "JPEG")
    verify_jpeg();
}

ImageFacts ImageReader::open_png() {
  facts_.format = "PNG";
  pos_ += sizeof kPngSignature;
  need(8 + sizeof header_);
  if (be32(at()) != sizeof header_ || std::memcmp(at() + 4, "IHDR", 4) != 0)
    damaged("pierwszym fragmentem nie jest IHDR");
  header_crc_ = crc32(0, at() + 4, 4 + sizeof header_);
  std::memcpy(header_, at() + 8, sizeof header_);
  pos_ += 8 + sizeof header_;
  facts_.width = be32(header_);
  facts_.height = be32(header_ + 4);
  return facts_;
}

void ImageReader::verify_png() {
  need(4);
  if (be32(at()) != header_crc_)
    damaged("błędna suma kontrolna fragmentu IHDR");
  pos_ += 4;
  const unsigned depth = header_[8];
  const unsigned colour = header_[9];
  if (facts_.width == 0 || facts_.width > kMaxChunkLength || facts_.height == 0 ||
      facts_.height > kMaxChunkLength || !valid_depth(colour, depth) || header_[10] != 0 ||
      header_[11] != 0 || header_[12] > 1)
    damaged("nieprawidłowy nagłówek IHDR");
  bool data_seen = false;
  while (true) {
    need(8);
    const std::uint32_t length = be32(at());
    char type[5] = {};
    std::memcpy(type, at() + 4, 4);
    if (length > kMaxChunkLength)
      damaged("nieprawidłowa długość fragmentu");
    for (int i = 0; i < 4; ++i) {
      if (!is_chunk_letter(static_cast<unsigned char>(type[i])))
        damaged("nieprawidłowy typ fragmentu");
    }
    std::uint32_t crc = crc32(0, at() + 4, 4);
    pos_ += 8;
    for (std::uint32_t left = length; left > 0;) {
      const unsigned char* data = nullptr;
      const std::size_t n = take(left, data);
      crc = crc32(crc, data, n);
      left -= static_cast<std::uint32_t>(n);
    }
    need(4);
    if (be32(at()) != crc)
      damaged(std::string("błędna suma kontrolna fragmentu ") + type);
    pos_ += 4;
    const std::string_view kind(type, 4);
    if (kind == "IHDR")
      damaged("powtórzony fragment IHDR");
    if (kind == "IDAT")
      data_seen = true;
    if (kind == "IEND") {
      if (length != 0)
        damaged("niepusty fragment IEND");
      if (!data_seen)
        damaged("brak danych obrazu");
      return;
    }
  }
}

int ImageReader::next_marker() {
  need(2);
  if (at()[0] != 0xFF)
    damaged("brak znacznika w miejscu znacznika");
  // Any number of fill bytes may stand before a marker.
  while (at()[1] == 0xFF) {
    ++pos_;
    need(2);
  }
  const int marker = at()[1];
  pos_ += 2;
  return marker;
}

std::size_t ImageReader::segment_length() {
  need(2);
  const std::uint32_t length = be16(at());
  if (length < 2)
    damaged("nieprawidłowa długość segmentu");
  pos_ += 2;
  return length - 2;
}

ImageFacts ImageReader::open_jpeg() {
  facts_.format = "JPEG";
  pos_ += 2;
  while (true) {
    const int marker = next_marker();
    if (marker == kSos || marker == kEoi)
      damaged("brak nagłówka ramki przed danymi obrazu");
    if (marker == kTem)
      continue;
    if (!has_segment(marker))
      damaged("nieprawidłowy znacznik " + hex(marker));
    const std::size_t length = segment_length();
    if (!is_sof(marker)) {
      skip(length);
      continue;
    }
    need(length);
    const unsigned char* sof = at();
    if (length < 6 || length != 6 + 3 * std::size_t{sof[5]} || sof[5] == 0)
      damaged("nieprawidłowy nagłówek ramki");
    facts_.height = be16(sof + 1);
    facts_.width = be16(sof + 3);
    if (facts_.width == 0 || facts_.height == 0)
      damaged("nieprawidłowy nagłówek ramki");
    pos_ += length;
    return facts_;
  }
}

// Passes over the entropy-coded data of a scan; returns the marker that ends it.
int ImageReader::entropy_coded_data() {
  while (true) {
    need(1);
    const auto* start = at();
    const auto* ff = static_cast<const unsigned char*>(std::memchr(start, 0xFF, end_ - pos_));
    if (!ff) {
      pos_ = end_;
      continue;
    }
    pos_ += static_cast<std::size_t>(ff - start);
    need(2);
    const int next = at()[1];
    if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
      pos_ += 2;  // a stuffed 0xFF byte or a restart marker: still inside the scan
    } else if (next == 0xFF) {
      ++pos_;  // a fill byte before a marker
    } else {
      pos_ += 2;
      return next;
    }
  }
}

void ImageReader::verify_jpeg() {
  bool scan_seen = false;
  int marker = next_marker();
  while (true) {
    if (marker == kEoi) {
      if (!scan_seen)
        damaged("brak danych obrazu");
      return;
    }
    if (marker == kSos) {
      const std::size_t length = segment_length();
      need(length);
      const std::size_t components = length > 0 ? at()[0] : 0;
      if (components < 1 || components > 4 || length != 4 + 2 * components)
        damaged("nieprawidłowy nagłówek skanu");
      pos_ += length;
      scan_seen = true;
      marker = entropy_coded_data();
      continue;
    }
    if (marker != kTem) {
      if (!has_segment(marker))
        damaged("nieprawidłowy znacznik " + hex(marker));
      skip(segment_length());
    }
    marker = next_marker();
  }
}

}  // namespace drovane
