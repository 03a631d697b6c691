#pragma once
// The Qt application object: owns the event loop, turns SIGINT and SIGTERM
// into an orderly quit, and runs the launch steps that exist so far.
#include <QApplication>
#include <QSocketNotifier>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/single_instance.h"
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

  // The single-instance lock main() took; held for the application's life.
  // Without a held lock, interrupted recordings are left for the holder.
  void setInstanceLock(InstanceLock lock) { lock_.emplace(std::move(lock)); }
  // Shows the popover, tray host or not (what a later start asks for).
  void activate();
  // Runs an application action ("toggle-recording", "toggle-dictation"),
  // asked for by a later start or the desktop.
  void activateAction(const std::string& name);
  // The action this start's command line asked for, run once launched.
  void setLaunchAction(std::string name) { launchAction_ = std::move(name); }

 private:
  void installSignalHandlers();
  void onSignal();

  std::unique_ptr<QSocketNotifier> signalNotifier_;
  std::unique_ptr<AppServices> services_;  // the composition root; outlives the shell
  std::unique_ptr<DesktopShell> shell_;    // tray, panels and the delegate
  std::optional<InstanceLock> lock_;
  std::unique_ptr<InstanceActivation> activation_;
  std::string launchAction_;
  base::Logger log_{"AppDelegate"};
};

}  // namespace mirel::app
