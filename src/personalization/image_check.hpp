#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace drovane {

// Bytes in order from somewhere: `read` fills at most `size` bytes and returns how many, 0 at
// the end. A failure of the source throws one of the error categories.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t read(char* into, std::size_t size) = 0;
};

// A local file as a byte source; LocalIoError when it cannot be opened or read.
class FileSource : public ByteSource {
 public:
  explicit FileSource(const std::filesystem::path& path);
  std::size_t read(char* into, std::size_t size) override;

 private:
  std::filesystem::path path_;
  std::ifstream in_;
};

// What the image's own bytes say: "PNG" or "JPEG" (or the name of another format that is
// recognised only to be refused) and the pixel size.
struct ImageFacts {
  std::string format;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Reads one image from a byte source, without decoding its pixels. `open` identifies the format
// from the first bytes and reads the pixel size; `verify` then walks the rest of the structure:
// for PNG every chunk's length and CRC, IHDR first and IEND last; for JPEG the markers and
// segments through the scans to EOI; other formats have nothing to verify, for they are refused
// before. Bytes after the image's end are not read.
//
// LocalIoError when the bytes are no image it can identify or end early; BadImage when the
// structure is damaged. `name` says in messages which image it is. `buffer` is working memory
// that a caller checking many images lends to each in turn.
class ImageReader {
 public:
  ImageReader(ByteSource& source, std::string name, std::vector<char>& buffer);
  ImageFacts open();
  void verify();

 private:
  // Makes `n` bytes available at `at()`; false when the source ends first.
  bool fill(std::size_t n);
  // The same, failing with LocalIoError when the source ends first.
  void need(std::size_t n);
  const unsigned char* at() const;
  // Hands out the next bytes, at most `max` and at least one; LocalIoError at the end.
  std::size_t take(std::size_t max, const unsigned char*& data);
  void skip(std::uint64_t n);

  [[noreturn]] void ends_early() const;
  [[noreturn]] void damaged(const std::string& what) const;

  ImageFacts open_png();
  void verify_png();
  ImageFacts open_jpeg();
  void verify_jpeg();
  int next_marker();
  std::size_t segment_length();
  int entropy_coded_data();

  ByteSource& source_;
  std::string name_;
  std::vector<char>& buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;

  ImageFacts facts_;
  std::uint32_t header_crc_ = 0;
  unsigned char header_[13] = {};
};

}  // namespace drovane
