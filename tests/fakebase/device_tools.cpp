/*
 * Runs one device-side command by name against the state of the sandbox's base. The call is logged
 * first, then the fault rules of scope "tool" may delay it, run a line before it or end the
 * process, and only then does the handler from the table run.
 */
#include "fakebase/device_tools.hpp"

#include <map>
#include <optional>

#include "fakebase/base_state.hpp"
#include "fakebase/sandbox.hpp"
#include "fakebase/tool_support.hpp"

namespace drovane::fakebase {

int run_tool(const std::string& name, const std::vector<std::string>& args) {
  const Layout& layout = tools::layout();
  Json state = load_state(layout);
  std::string subject = name;
  if (!args.empty())
    subject += " " + tools::join(args);
  Json entry{{"time", now_ms()}, {"source", "tool"}, {"args", Json::array({name})}};
  for (const auto& a : args)
    entry["args"].push_back(a);
  append_log(layout, entry);
  if (state.contains("faults") && !state["faults"].empty()) {
    std::optional<FaultAction> fault;
    {
      // The lock covers only the counting of matches. It is released before perform, which may
      // sleep or run a shell line whose commands need the same lock.
      StateLock lock(layout);
      state = load_state(layout);
      fault = take_fault(state, "tool", subject);
      save_state(layout, state);
    }
    if (fault)
      perform(*fault, [](const std::string& line) { run_quietly({"/bin/sh", "-c", line}); });
    // The line of a `before` action may have changed the state, so the handler gets a fresh copy.
    state = load_state(layout);
  }
  static const std::map<std::string, int (*)(const Json&, const tools::Args&)> by_name{
      {"getprop", tools::getprop},
      {"setprop", tools::setprop},
      {"pm", tools::pm},
      {"am", tools::am},
      {"cmd", tools::cmd},
      {"dumpsys", tools::dumpsys},
      {"restorecon", tools::restorecon},
      {"chcon", tools::chcon},
      {"chown", tools::chown},
      {"ls", tools::ls},
      {"df", tools::df},
      {"id", tools::id},
      {"app_process", tools::app_process}};
  return by_name.at(name)(state, args);
}

}  // namespace drovane::fakebase
