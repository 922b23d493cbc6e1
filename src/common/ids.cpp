#include "common/ids.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace drovane {

std::string new_id() {
  // One generator per thread: it draws on the system's random source and is not thread-safe.
  thread_local boost::uuids::random_generator generator;
  const boost::uuids::uuid u = generator();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto byte : u) {
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

bool is_id(std::string_view text) {
  if (text.size() != 32)
    return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

}  // namespace drovane
