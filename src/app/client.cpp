// The shipped entry point: the customer's help screen. It takes no options.
#include <QApplication>

#include "app/connection_session.hpp"
#include "app/window.hpp"
#include "common/startup.hpp"

int main(int argc, char** argv) {
  drovane::pin_time_zone();
  QApplication app(argc, argv);
  drovane::Window window(drovane::kClientRole, drovane::connection_sessions());
  window.run();
  return 0;
}
