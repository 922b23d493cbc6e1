// The fault table of a base: rules as the test API builds them and as fakeadb reads them.

#include <regex>
#include <stdexcept>

#include "fakebase/base_state.hpp"
#include "fakebase/fake_base.hpp"

namespace drovane {

using fakebase::Json;

namespace {

// These words are the stored form of a rule: fakeadb asks for its matches with "adb" and "shell",
// so a spelling changed here must change there too.
const char* scope_name(Fault::Scope scope) {
  switch (scope) {
    case Fault::Scope::adb:
      return "adb";
    case Fault::Scope::shell:
      return "shell";
    case Fault::Scope::tool:
      return "tool";
  }
  return "adb";
}

const char* action_name(Fault::Action action) {
  switch (action) {
    case Fault::Action::fail:
      return "fail";
    case Fault::Action::print:
      return "print";
    case Fault::Action::hang:
      return "hang";
    case Fault::Action::before:
      return "before";
    case Fault::Action::drop:
      return "drop";
  }
  return "fail";
}

}  // namespace

// Like the other builders, fills in only what its action uses and leaves the remaining fields at
// the defaults of Fault.
Fault Fault::fail(Scope scope, std::string pattern, std::string err, int exit_status) {
  Fault f;
  f.scope = scope;
  f.pattern = std::move(pattern);
  f.action = Action::fail;
  f.err = std::move(err);
  f.exit_status = exit_status;
  return f;
}

Fault Fault::print(Scope scope, std::string pattern, std::string out, int exit_status) {
  Fault f;
  f.scope = scope;
  f.pattern = std::move(pattern);
  f.action = Action::print;
  f.out = std::move(out);
  f.exit_status = exit_status;
  return f;
}

Fault Fault::hang(Scope scope, std::string pattern, double seconds) {
  Fault f;
  f.scope = scope;
  f.pattern = std::move(pattern);
  f.action = Action::hang;
  f.seconds = seconds;
  return f;
}

Fault Fault::drop(Scope scope, std::string pattern) {
  Fault f;
  f.scope = scope;
  f.pattern = std::move(pattern);
  f.action = Action::drop;
  return f;
}

Fault Fault::before(Scope scope, std::string pattern, std::string line) {
  Fault f;
  f.scope = scope;
  f.pattern = std::move(pattern);
  f.action = Action::before;
  f.line = std::move(line);
  return f;
}

// Works on a copy, so it can be chained, as in Fault::drop(scope, pattern).at_match(2), and a rule
// kept for reuse is not altered.
Fault Fault::at_match(int n) const {
  Fault f = *this;
  f.nth = n;
  return f;
}

void FakeBase::add_fault(const Fault& fault) {
  // Compiled only to check it, then discarded: the pattern is stored as text. A mistake thus shows
  // up in the test that adds the rule and not later in another process.
  try {
    const std::regex check(fault.pattern);
  } catch (const std::regex_error& e) {
    throw std::invalid_argument("bad fault pattern " + fault.pattern + ": " + e.what());
  }
  // Each rule carries its own count, starting at 0, so the same fault added twice gives two
  // entries that count separately.
  fakebase::update_state(fakebase::Layout(folder_), [&](Json& s) {
    s["faults"].push_back({{"scope", scope_name(fault.scope)},
                           {"pattern", fault.pattern},
                           {"nth", fault.nth},
                           {"seen", 0},
                           {"action", action_name(fault.action)},
                           {"stdout", fault.out},
                           {"stderr", fault.err},
                           {"exit", fault.exit_status},
                           {"seconds", fault.seconds},
                           {"line", fault.line}});
  });
}

// Drops the rules together with their counts. With the empty list apply_faults returns at once.
void FakeBase::clear_faults() {
  fakebase::update_state(fakebase::Layout(folder_), [&](Json& s) { s["faults"] = Json::array(); });
}

}  // namespace drovane
