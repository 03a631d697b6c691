#include <QTimer>

#include <cstdlib>
#include <string>

#include "app/mirel_app.h"
#include "app/shell/single_instance.h"
#include "base/descriptor_limit.h"
#include "platform/desktop/session_type.h"

int main(int argc, char** argv) {
  mirel::base::raiseDescriptorLimit();
  // Before Qt: a second start only asks the running one to show itself.
  // --toggle-recording and --toggle-dictation go to the running one, or
  // run once this one has started.
  const std::string action = mirel::app::requestedAction(argc, argv);
  auto lock = mirel::app::InstanceLock::acquire();
  if (lock.busy()) return mirel::app::activateRunningInstance(lock.path(), 5000, action) ? 0 : 1;
  // Under Wayland the windows stay on XWayland, where the popover can stand
  // under its tray icon; what reaches other windows goes through the portals.
  if (mirel::platform::desktop::waylandSession() && !std::getenv("QT_QPA_PLATFORM") && std::getenv("DISPLAY"))
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  mirel::app::MirelApp app(argc, argv);
  app.setInstanceLock(std::move(lock));
  app.setLaunchAction(action);
  QTimer::singleShot(0, &app, [&app] { app.applicationDidFinishLaunching(); });
  return app.exec();
}
