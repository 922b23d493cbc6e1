#pragma once

// How long the operator waits for each request it sends. Every wait is the client's worst case
// for that request, added up from the client's own deadline constants (and the timings in the
// settings), plus a margin for the relay and the local work that has no deadline of its own; a
// published shorter wait is never cut further. Everything the operator sends takes its wait from
// here, so the two sides cannot drift apart.

#include <span>
#include <string_view>

#include "common/async.hpp"
#include "session/settings.hpp"

namespace drovane {

// Every operation the operator sends, in no particular order.
std::span<const std::string_view> routed_operations();

// The longest the client can take over `op`: every deadline and wait of its steps on the longest
// path added up. Zero for work done on the client's computer alone. std::invalid_argument for an
// operation the operator does not send.
Clock::duration client_worst_case(std::string_view op, const SessionSettings& settings);

// The operator's wait for the reply to `op`.
Clock::duration request_deadline(std::string_view op, const SessionSettings& settings);

}  // namespace drovane
