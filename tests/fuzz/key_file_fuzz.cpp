// The operator's key file: whatever the bytes, a key found is 40 to 256 characters of valid UTF-8
// without white space, and it is found again in a file that holds it alone or on its own line.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/key_file.hpp"
#include "common/text.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "key file: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto key = drovane::parse_key_file(bytes);
  if (!key)
    return 0;
  if (drovane::decode_utf8(*key) != *key)
    fail("key is not valid UTF-8");
  const std::u32string points = drovane::to_u32(*key);
  if (points.size() < 40 || points.size() > 256)
    fail("key length out of range");
  for (char32_t c : points) {
    if (drovane::is_space(c))
      fail("white space in the key");
  }
  // A key alone is the whole file, unless it begins as a key line or a byte-order mark does.
  if (!key->starts_with("OPERATOR_KEY=") && !key->starts_with("\xEF\xBB\xBF") &&
      drovane::parse_key_file(*key) != key) {
    fail("the key alone is not read back");
  }
  if (drovane::parse_key_file("# panel\nOPERATOR_KEY=" + *key + "\n") != key)
    fail("the key on its line is not read back");
  return 0;
}
