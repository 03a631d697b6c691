/*
 * Creates the one QApplication the shell tests share and runs its events in short slices, until a
 * condition holds or a time has passed.
 */
#include "qt_test_app.h"

#include <QElapsedTimer>
#include <QThread>
#include <cstdlib>
#include <memory>

#include "app/shell/qt_main_queue.h"

namespace mirel::test {

QApplication* qtApp() {
  // Never destroyed: QApplication must not run its destructor among the
  // static destructors at exit.
  static QApplication* app = nullptr;
  static bool tried = false;
  // The first outcome is final: without DISPLAY this and later calls return null.
  if (!tried) {
    tried = true;
    if (!std::getenv("DISPLAY")) return nullptr;
    // Must precede the constructor, which loads the platform plugin.
    qputenv("QT_QPA_PLATFORM", "xcb");
    static int argc = 1;
    static char name[] = "shell_gui";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
    app->setQuitOnLastWindowClosed(false);
    base::MainQueue::setShared(std::make_shared<app::QtMainQueue>());
  }
  return app;
}

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer timer;
  timer.start();
  // The condition is tested before the limit, so one that already holds succeeds without any event
  // being processed.
  while (!done()) {
    if (timer.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

void spinFor(std::chrono::milliseconds time) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < time.count()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

}  // namespace mirel::test
