// The shipped entry point: the customer's help screen. It takes no options; a scripted run may
// ask it for an event log (scripted_run.hpp).
#include <QApplication>

#include "app/connection_session.hpp"
#include "app/scripted_run.hpp"
#include "app/window.hpp"
#include "common/startup.hpp"

int main(int argc, char** argv) {
  drovane::pin_time_zone();
  QApplication app(argc, argv);
  drovane::Window window(drovane::kClientRole, drovane::connection_sessions());
  const auto scripted = drovane::follow_scripted_run(window);
  window.run();
  return 0;
}
