#include "common/ordered_runs.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

namespace drovane {

namespace {

// The run boundaries of `parts` runs of about equal weight.
std::vector<std::size_t> split_runs(std::span<const std::uint64_t> weights, unsigned parts,
                                    std::uint64_t total) {
  std::vector<std::size_t> bounds{0};
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < weights.size() && bounds.size() < parts; ++i) {
    sum += weights[i];
    if (sum >= total / parts * bounds.size())
      bounds.push_back(i + 1);
  }
  bounds.push_back(weights.size());
  return bounds;
}

}  // namespace

void run_in_order(std::span<const std::uint64_t> weights, const RunPlan& plan,
                  const RunWork& work) {
  std::uint64_t total = 0;
  for (const auto w : weights)
    total += w;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const auto wanted =
      std::min<std::uint64_t>({total / std::max<std::uint64_t>(plan.weight_per_thread, 1) + 1,
                               cores, std::max(plan.max_threads, 1u)});
  const auto bounds = split_runs(weights, static_cast<unsigned>(wanted), total);
  const std::size_t runs = bounds.size() - 1;
  if (runs <= 1) {
    work(0, 0, weights.size(), [] { return false; });
    return;
  }
  std::vector<std::exception_ptr> errors(runs);
  std::atomic<std::size_t> first_failed{std::numeric_limits<std::size_t>::max()};
  const auto run = [&](std::size_t r) {
    try {
      work(r, bounds[r], bounds[r + 1], [&] { return first_failed.load() < r; });
    } catch (...) {
      errors[r] = std::current_exception();
      std::size_t seen = first_failed.load();
      while (r < seen && !first_failed.compare_exchange_weak(seen, r)) {
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t r = 1; r < runs; ++r) {
      try {
        helpers.emplace_back(run, r);
      } catch (const std::system_error&) {
        run(r);  // no thread to spare: this one does the run itself
      }
    }
    run(0);
  }
  for (const auto& e : errors) {
    if (e)
      std::rethrow_exception(e);
  }
}

}  // namespace drovane
