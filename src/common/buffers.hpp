#pragma once

// Big per-chunk buffers (a frame, its Base64 text, the decoded bytes) handed from one chunk to the
// next instead of going back to the allocator: an allocator that returns such blocks to the
// system after every chunk makes each new one fault its pages in again, which cost a transfer
// more than the copies themselves.

#include <cstddef>
#include <string>

namespace drovane {

// An empty buffer for a block of about `expected` bytes: for a big block, with the memory of one
// given back earlier when there is one. Safe from any thread.
std::string reusable_buffer(std::size_t expected);

// Keeps `buffer`'s memory for the next reusable_buffer() when it is big enough to be worth it
// and the shelf has room; frees it otherwise.
void reuse(std::string&& buffer);

}  // namespace drovane
