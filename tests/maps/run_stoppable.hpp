#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>

#include "common/async.hpp"

namespace drovane::testing {

// Runs one receiver operation on `loop` until it ends; emitting on `stop` cancels it.
template <class T>
T run_stoppable(asio::io_context& loop, asio::cancellation_signal& stop, Task<T> task) {
  std::exception_ptr error;
  std::optional<T> value;
  asio::co_spawn(loop, std::move(task),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, T v) {
                   error = e;
                   if (!e)
                     value.emplace(std::move(v));
                 }));
  loop.restart();
  loop.run();
  stop.slot().clear();
  if (error)
    std::rethrow_exception(error);
  return std::move(*value);
}

}  // namespace drovane::testing
