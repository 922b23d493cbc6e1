#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/zip_fixture.hpp"

namespace drovane::testing {

// A PNG file of the given size: IHDR, one IDAT of `data_bytes` (0: the real compressed rows of a
// small image), IEND. Valid unless the caller damages it.
std::string png(std::uint32_t width, std::uint32_t height, std::size_t data_bytes = 0);

// A PNG of random pixels that every PNG reader accepts, its rows stored without compression.
std::string png_photo(std::uint32_t width, std::uint32_t height, unsigned salt);

// A PNG built from chunks as given: (type, data) pairs after the signature, each with its right
// length and CRC.
std::string png_chunks(const std::vector<std::pair<std::string, std::string>>& chunks);

// The IHDR data of an 8-bit RGB image.
std::string ihdr(std::uint32_t width, std::uint32_t height);

// A baseline JPEG's marker structure with the given size and `scan_bytes` of entropy-coded data
// (no pixels anyone could decode, but every marker and segment in place).
std::string jpeg(std::uint32_t width, std::uint32_t height, std::size_t scan_bytes = 64);

// The bytes with the one at `at` changed.
std::string flip(std::string bytes, std::size_t at);

}  // namespace drovane::testing
