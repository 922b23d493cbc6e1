#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace drovane {

// How a long pass over many items is shared out: one thread per `weight_per_thread` of work, at
// most `max_threads`, never more than the processor has.
struct RunPlan {
  std::uint64_t weight_per_thread;
  unsigned max_threads;
};

// One run of neighbouring items [begin, end); `stop` turns true once an earlier run has failed,
// when the rest of this run no longer matters.
using RunWork = std::function<void(std::size_t run, std::size_t begin, std::size_t end,
                                   const std::function<bool()>& stop)>;

// Works through the items in runs of about equal weight, a thread per run (run 0 on the calling
// thread), with the outcome a single pass in order would have: each run ends at its first
// failure and the failure of the first run that failed is rethrown.
void run_in_order(std::span<const std::uint64_t> weights, const RunPlan& plan, const RunWork& work);

}  // namespace drovane
