// drovane-demo-window: the client window or the operator panel for drovane-demo --gui. It is the
// shipped window over the real session, with one difference: it trusts the digests of the demo's
// stand-in payloads (the maps update, the protection app) that the demo hands it in a file, as
// the console demo gives them to its own sessions. Never shipped: a deployed client trusts only
// the digests compiled into it.
//   DROVANE_DEMO_ROLE      "client" or "operator"
//   DROVANE_DEMO_DIGESTS   {"payloads": {file name: SHA-256}, "welmira": {"apk": …, "jar": …}}
// and everything the scripted run of both programs reads (app/scripted_run.hpp).

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <QApplication>

#include "app/connection_session.hpp"
#include "app/scripted_run.hpp"
#include "app/window.hpp"
#include "common/json.hpp"
#include "common/startup.hpp"

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The demo's digests over the deployment's; a file that cannot be read leaves the deployment's.
drovane::SessionSettings demo_settings() {
  drovane::SessionSettings settings;
  std::ifstream in(environment("DROVANE_DEMO_DIGESTS"), std::ios::binary);
  const auto digests = drovane::parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
  if (!digests || !digests->is_object())
    return settings;
  if (const auto payloads = digests->find("payloads");
      payloads != digests->end() && payloads->is_object()) {
    settings.trusted_payloads.clear();
    for (const auto& [name, digest] : payloads->items()) {
      if (digest.is_string())
        settings.trusted_payloads[name] = digest.get<std::string>();
    }
  }
  if (const auto welmira = digests->find("welmira");
      welmira != digests->end() && welmira->is_object()) {
    settings.approved_welmira.apk = welmira->value("apk", std::string());
    settings.approved_welmira.jar = welmira->value("jar", std::string());
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  drovane::pin_time_zone();
  const std::string role = environment("DROVANE_DEMO_ROLE");
  if (role != drovane::kClientRole && role != drovane::kOperatorRole) {
    std::fprintf(stderr, "drovane-demo-window: DROVANE_DEMO_ROLE musi być client albo operator.\n");
    return 2;
  }
  QApplication app(argc, argv);
  drovane::Window window(role, drovane::connection_sessions(demo_settings()));
  const auto scripted = drovane::follow_scripted_run(window);
  window.run();
  return 0;
}
