// The technician's entry point: the same window in the operator role.
#include <QApplication>

#include "app/connection_session.hpp"
#include "app/window.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  drovane::Window window(drovane::kOperatorRole, drovane::connection_sessions());
  window.run();
  return 0;
}
