#pragma once
// The Qt application object: owns the event loop, turns SIGINT and SIGTERM
// into an orderly quit, and runs the launch steps that exist so far.
#include <QApplication>
#include <QSocketNotifier>
#include <memory>

#include "base/logging.h"

namespace mirel::app {

class AppServices;
class DesktopShell;

class MirelApp : public QApplication {
  Q_OBJECT
 public:
  MirelApp(int& argc, char** argv);
  ~MirelApp() override;

  // Launch steps run once the event loop is about to start.
  void applicationDidFinishLaunching();
  void applicationWillTerminate();

 private:
  void installSignalHandlers();
  void onSignal();

  std::unique_ptr<QSocketNotifier> signalNotifier_;
  std::unique_ptr<AppServices> services_;  // the composition root; outlives the shell
  std::unique_ptr<DesktopShell> shell_;    // tray, panels and the delegate
  base::Logger log_{"AppDelegate"};
};

}  // namespace mirel::app
