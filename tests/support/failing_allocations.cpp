#include "support/failing_allocations.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#include "common/errors.hpp"

namespace {

// Allocations left before the one that fails; negative while disarmed.
std::atomic<long> left{-1};

void* allocate(std::size_t size) {
  if (left.load() >= 0 && left.fetch_sub(1) == 0)
    throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}

void* operator new[](std::size_t size) {
  return allocate(size);
}

void operator delete(void* p) noexcept {
  std::free(p);
}

void operator delete[](void* p) noexcept {
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace drovane::testing {

std::string with_failing_allocation(long n, const std::function<void()>& check) {
  const char* category = "ok";
  std::string message;
  long rest = -1;
  left = n;
  try {
    check();
    rest = left.exchange(-1);
  } catch (const ValidationError& e) {
    rest = left.exchange(-1);
    category = "ValidationError";
    message = e.what();
  } catch (const BadArchive& e) {
    rest = left.exchange(-1);
    category = "BadArchive";
    message = e.what();
  } catch (const LocalIoError& e) {
    rest = left.exchange(-1);
    category = "LocalIoError";
    message = e.what();
  } catch (const std::bad_alloc&) {
    rest = left.exchange(-1);
    category = "bad_alloc";
  } catch (const std::exception& e) {
    rest = left.exchange(-1);
    category = "other";
    message = e.what();
  }
  if (rest >= 0)
    return "not reached";
  return message.empty() ? std::string(category) : std::string(category) + ": " + message;
}

}  // namespace drovane::testing
