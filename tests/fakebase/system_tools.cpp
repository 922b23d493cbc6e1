// The system side of the base: properties, packages, activities, overlays, identity and the
// shortcut tools that app_process runs.

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <system_error>

#include "fakebase/tool_support.hpp"

namespace drovane::fakebase::tools {

namespace fs = std::filesystem;

// ---- getprop, setprop ----

namespace {

std::map<std::string, std::string> properties(const Json& state) {
  std::map<std::string, std::string> props;
  if (state.contains("properties")) {
    for (const auto& [k, v] : state["properties"].items())
      props[k] = v.get<std::string>();
  }
  props["ro.serialno"] = state.value("serial", "");
  props["sys.boot_completed"] = boot_completed(state, now_ms()) ? "1" : "";
  return props;
}

}  // namespace

int getprop(const Json& state, const std::vector<std::string>& args) {
  const auto props = properties(state);
  if (args.empty()) {
    for (const auto& [k, v] : props) {
      if (!v.empty())
        std::cout << "[" << k << "]: [" << v << "]\n";
    }
    return 0;
  }
  const auto it = props.find(args[0]);
  std::string value = it == props.end() ? "" : it->second;
  if (value.empty() && args.size() > 1)
    value = args[1];
  std::cout << value << "\n";
  return 0;
}

int setprop(const Json& state, const std::vector<std::string>& args) {
  if (args.size() != 2)
    return fail("usage: setprop NAME VALUE");
  const auto props = properties(state);
  const auto it = props.find(args[0]);
  if (args[0].starts_with("ro.") && it != props.end() && !it->second.empty()) {
    return fail("Failed to set property '" + args[0] + "' to '" + args[1] +
                "'.\nSee dmesg for error reason.");
  }
  update_state([&](Json& s) { s["properties"][args[0]] = args[1]; });
  return 0;
}

// ---- pm, dumpsys ----

int pm(const Json& state, const std::vector<std::string>& args) {
  if (args.empty())
    return fail("usage: pm path|list packages|install ...");
  const auto& packages = state["packages"];
  if (args[0] == "path" && args.size() >= 2) {
    // A package that is not installed: no output at all, only the status.
    if (!packages.contains(args.back()))
      return 1;
    std::cout << "package:" << packages[args.back()].value("path", "") << "\n";
    return 0;
  }
  if (args[0] == "list" && args.size() >= 2 && args[1] == "packages") {
    bool with_path = false;
    std::string filter;
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "-f") {
        with_path = true;
      } else if (!args[i].starts_with("-")) {
        filter = args[i];
      }
    }
    std::set<std::string> names;
    for (const auto& [name, record] : packages.items()) {
      if (name.find(filter) != std::string::npos)
        names.insert(name);
    }
    for (const auto& name : names) {
      std::cout << "package:";
      if (with_path)
        std::cout << packages[name].value("path", "") << "=";
      std::cout << name << "\n";
    }
    return 0;
  }
  if (args[0] == "install" && args.size() >= 2) {
    const bool downgrade = std::find(args.begin(), args.end(), "-d") != args.end();
    const std::string apk = args.back();
    if (!fs::is_regular_file(apk))
      return fail("Error: Unable to open file: " + apk);
    std::optional<std::string> failure;
    update_state([&](Json& s) { failure = install_package(s, kSandboxTree, apk, downgrade); });
    if (failure)
      return fail("Failure " + *failure);
    std::cout << "Success\n";
    return 0;
  }
  return fail("Unknown command: " + args[0]);
}

int dumpsys(const Json& state, const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "package") {
    return fail("Can't find service: " + (args.empty() ? std::string() : args[0]));
  }
  const std::string name = args.size() > 1 ? args[1] : "";
  if (!state["packages"].contains(name)) {
    std::cout << "Unable to find package: " << name << "\n";
    return 0;
  }
  const auto& p = state["packages"][name];
  const std::string path = p.value("path", "");
  std::cout << "Packages:\n"
            << "  Package [" << name << "] (5c0ffee):\n"
            << "    userId=10093\n"
            << "    pkg=Package{5c0ffee " << name << "}\n"
            << "    codePath=" << fs::path(path).parent_path().string() << "\n"
            << "    versionCode=" << p.value("version_code", 0LL) << " minSdk=26 targetSdk=30\n"
            << "    versionName=" << p.value("version_name", "") << "\n"
            << "    dataDir=/data/user/0/" << name << "\n";
  if (p.contains("hidden_system")) {
    const auto& h = p["hidden_system"];
    std::cout << "\nHidden system packages:\n"
              << "  Package [" << name << "] (1d0c0de):\n"
              << "    userId=10093\n"
              << "    pkg=Package{1d0c0de " << name << "}\n"
              << "    codePath=/product/app/" << name << "\n"
              << "    versionCode=" << h.value("version_code", 0LL) << " minSdk=26 targetSdk=30\n"
              << "    versionName=" << h.value("version_name", "") << "\n";
  }
  return 0;
}

// ---- am, cmd overlay ----

int am(const Json& state, const std::vector<std::string>& args) {
  if (args.empty())
    return fail("usage: am start|force-stop ...");
  const std::string launcher = state.value("launcher", kLauncher);
  if (args[0] == "force-stop") {
    if (args.size() < 2)
      return fail("Error: no package specified");
    const std::string package = args.back();
    update_state([&](Json& s) {
      auto& running = s["running"];
      for (auto it = running.begin(); it != running.end();) {
        it = *it == package ? running.erase(it) : it + 1;
      }
      if (s.value("foreground", "") == package)
        s["foreground"] = "";
    });
    return 0;
  }
  if (args[0] != "start")
    return fail("Unknown command: " + args[0]);
  std::string action, component;
  std::vector<std::string> categories;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "-a" && has_value) {
      action = args[++i];
    } else if (args[i] == "-c" && has_value) {
      categories.push_back(args[++i]);
    } else if (args[i] == "-n" && has_value) {
      component = args[++i];
    } else if ((args[i] == "--user" || args[i] == "-d" || args[i] == "-t") && has_value) {
      ++i;
    }
  }
  std::string intent = "Intent {";
  if (!action.empty())
    intent += " act=" + action;
  if (!categories.empty())
    intent += " cat=[" + join(categories) + "]";
  if (!component.empty())
    intent += " cmp=" + component;
  intent += " }";
  std::string package;
  if (std::find(categories.begin(), categories.end(), "android.intent.category.HOME") !=
      categories.end()) {
    package = launcher;
  } else if (!component.empty()) {
    package = component.substr(0, component.find('/'));
  } else if (action.starts_with("android.settings.")) {
    package = "com.android.settings";
  }
  std::cout << "Starting: " << intent << "\n";
  if (package.empty())
    return fail("Error: Activity not started, unable to resolve " + intent);
  update_state([&](Json& s) {
    auto& running = s["running"];
    if (std::find(running.begin(), running.end(), package) == running.end()) {
      running.push_back(package);
    }
    s["foreground"] = package;
  });
  return 0;
}

namespace {

int overlay(const Json& state, const std::vector<std::string>& args) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--user" && i + 1 < args.size()) {
      ++i;
    } else {
      words.push_back(args[i]);
    }
  }
  if (words.empty())
    return fail("usage: cmd overlay list|enable|disable [--user N] [PACKAGE]");
  const auto& overlays = state["overlays"];
  if (words[0] == "list") {
    const std::string only = words.size() > 1 ? words[1] : "";
    std::map<std::string, std::vector<std::pair<std::string, bool>>> by_target;
    for (const auto& [name, o] : overlays.items()) {
      const std::string target = o.value("target", "");
      if (only.empty() || only == target || only == name) {
        by_target[target].emplace_back(name, o.value("enabled", false));
      }
    }
    bool first = true;
    for (auto& [target, list] : by_target) {
      std::sort(list.begin(), list.end());
      if (!first)
        std::cout << "\n";
      first = false;
      std::cout << target << "\n";
      for (const auto& [name, enabled] : list) {
        std::cout << (enabled ? "[x] " : "[ ] ") << name << "\n";
      }
    }
    return 0;
  }
  if ((words[0] == "enable" || words[0] == "disable") && words.size() == 2) {
    const bool enable = words[0] == "enable";
    if (!overlays.contains(words[1]))
      return fail("Error: Failed to " + words[0] + " " + words[1]);
    update_state([&](Json& s) { s["overlays"][words[1]]["enabled"] = enable; });
    return 0;
  }
  return fail("Unknown command: " + words[0]);
}

}  // namespace

int cmd(const Json& state, const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "overlay") {
    return overlay(state, std::vector<std::string>(args.begin() + 1, args.end()));
  }
  return fail("cmd: Can't find service: " + (args.empty() ? std::string() : args[0]), 20);
}

int id(const Json& state, const std::vector<std::string>& args) {
  const bool root = state.value("root", false);
  const std::string uid = root ? "0" : "2000";
  const std::string name = root ? "root" : "shell";
  bool names = false;
  char what = 0;
  for (const auto& a : args) {
    if (!a.starts_with("-"))
      return fail("id: users other than the shell's are not simulated");
    for (char c : a.substr(1)) {
      if (c == 'n') {
        names = true;
      } else if (c == 'u' || c == 'g' || c == 'G') {
        what = c;
      } else if (c != 'r') {
        return fail(std::string("id: unknown option -") + c);
      }
    }
  }
  const std::string groups = root ? "0(root)"
                                  : "2000(shell),1004(input),1007(log),1011(adb),"
                                    "1015(sdcard_rw),1028(sdcard_r),3003(inet),3009(readproc)";
  if (what == 0) {
    std::cout << "uid=" << uid << "(" << name << ") gid=" << uid << "(" << name
              << ") groups=" << groups << " context=u:r:" << (root ? "su" : "shell") << ":s0\n";
  } else if (what == 'G' && !root) {
    std::cout << (names ? "shell input log adb sdcard_rw sdcard_r inet readproc"
                        : "2000 1004 1007 1011 1015 1028 3003 3009")
              << "\n";
  } else {
    std::cout << (names ? name : uid) << "\n";
  }
  return 0;
}

// ---- app_process: the shortcut tools of the service packages ----

int app_process(const Json& state, const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with("-"))
    ++i;
  if (i + 1 >= args.size())
    return fail("Usage: app_process [java-options] cmd-dir start-class");
  const std::string class_name = args[i + 1];
  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 2,
                                      args.end());
  const char* classpath = std::getenv("CLASSPATH");
  const auto& tools = state["shortcut_tools"];
  if (classpath == nullptr || !fs::is_regular_file(classpath) || !tools.contains(class_name)) {
    return fail("Error: could not find class '" + class_name + "'");
  }
  if (!state.value("root", false)) {
    return fail("java.lang.SecurityException: " + class_name + " needs root");
  }
  if (rest.size() < 2 || !fs::is_regular_file(rest[1])) {
    return fail("missing package file: " + (rest.size() < 2 ? std::string() : rest[1]));
  }
  const auto& tool = tools[class_name];
  const int boot = state["boot"].value("count", 1);
  if (rest.size() >= 3 && rest[2] == "verify") {
    const auto& fixed = tool["fixed_at_boot"];
    if (fixed.is_number_integer() && boot > fixed.get<int>()) {
      std::cout << tool.value("verify", "") << "\n";
    } else {
      std::cout << "shortcut not confirmed\n";
    }
    return 0;
  }
  update_state([&](Json& s) { s["shortcut_tools"][class_name]["fixed_at_boot"] = boot; });
  std::cout << tool.value("fix", "") << "\n";
  return 0;
}

}  // namespace drovane::fakebase::tools
