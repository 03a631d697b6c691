#include <QTimer>

#include "app/mirel_app.h"
#include "app/shell/single_instance.h"
#include "base/descriptor_limit.h"

int main(int argc, char** argv) {
  mirel::base::raiseDescriptorLimit();
  // Before Qt: a second start only asks the running one to show itself.
  auto lock = mirel::app::InstanceLock::acquire();
  if (lock.busy()) return mirel::app::activateRunningInstance(lock.path()) ? 0 : 1;
  mirel::app::MirelApp app(argc, argv);
  app.setInstanceLock(std::move(lock));
  QTimer::singleShot(0, &app, [&app] { app.applicationDidFinishLaunching(); });
  return app.exec();
}
