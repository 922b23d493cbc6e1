#include "common/buffers.hpp"

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace drovane {

namespace {

// A chunk's frame is about 350 KB; smaller blocks are the allocator's business.
constexpr std::size_t kWorthKeeping = std::size_t{64} << 10;
// A transfer holds a few at once: the frame, its text, the bytes in flight and those behind them.
constexpr std::size_t kShelfSize = 8;
// A buffer that grew far beyond a chunk's size is not kept for the session's lifetime.
constexpr std::size_t kLargestKept = std::size_t{4} << 20;

struct Shelf {
  std::mutex mutex;
  std::vector<std::string> buffers;
};

Shelf& shelf() {
  static Shelf instance;
  return instance;
}

}  // namespace

std::string reusable_buffer(std::size_t expected) {
  if (expected < kWorthKeeping)
    return {};
  Shelf& s = shelf();
  const std::lock_guard lock(s.mutex);
  if (s.buffers.empty())
    return {};
  std::string buffer = std::move(s.buffers.back());
  s.buffers.pop_back();
  return buffer;
}

void reuse(std::string&& buffer) {
  const std::size_t capacity = buffer.capacity();
  if (capacity < kWorthKeeping || capacity > kLargestKept)
    return;
  std::string kept = std::move(buffer);
  kept.clear();
  Shelf& s = shelf();
  const std::lock_guard lock(s.mutex);
  if (s.buffers.size() < kShelfSize)
    s.buffers.push_back(std::move(kept));
}

}  // namespace drovane
