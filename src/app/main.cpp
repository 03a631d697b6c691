#include <QTimer>

#include "app/mirel_app.h"

int main(int argc, char** argv) {
  mirel::app::MirelApp app(argc, argv);
  QTimer::singleShot(0, &app, [&app] { app.applicationDidFinishLaunching(); });
  return app.exec();
}
