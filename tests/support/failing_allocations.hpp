#pragma once

// Allocation failures on demand, for a test executable that links this library: while armed, the
// n-th allocation through operator new throws std::bad_alloc, as when memory runs out.

#include <functional>
#include <string>

namespace drovane::testing {

// What `check` ends with when allocation `n` of its own (counted from 0) fails: "ok", the error's
// category and message ("BadArchive: …"), "bad_alloc" for a failure that escaped, or "not reached"
// when the check made fewer allocations. Nothing else allocates while it runs.
std::string with_failing_allocation(long n, const std::function<void()>& check);

}  // namespace drovane::testing
