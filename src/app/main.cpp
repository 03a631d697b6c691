#include <QTimer>

#include "app/mirel_app.h"
#include "base/descriptor_limit.h"

int main(int argc, char** argv) {
  mirel::base::raiseDescriptorLimit();
  mirel::app::MirelApp app(argc, argv);
  QTimer::singleShot(0, &app, [&app] { app.applicationDidFinishLaunching(); });
  return app.exec();
}
