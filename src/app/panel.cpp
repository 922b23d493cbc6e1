// The technician's entry point: the same window in the operator role.
#include <QApplication>

#include "app/connection_session.hpp"
#include "app/scripted_run.hpp"
#include "app/window.hpp"
#include "common/startup.hpp"

int main(int argc, char** argv) {
  drovane::pin_time_zone();
  QApplication app(argc, argv);
  drovane::Window window(drovane::kOperatorRole, drovane::connection_sessions());
  const auto scripted = drovane::follow_scripted_run(window);
  window.run();
  return 0;
}
