/*
 * Carries the process from start to quit. The constructor prepares process-wide state: identity,
 * main queue, signals and message handler. Launch then builds the services, settles the instance
 * lock, builds and launches the shell, and only after that listens for other starts. SIGINT and
 * SIGTERM cross a socket pair into the event loop, where the shell is asked to quit; aboutToQuit
 * finally leads to the termination step.
 */
#include "app/mirel_app.h"

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "app/core/app_services.h"
#include "app/shell/desktop_shell.h"
#include "app/shell/qt_alert_presenter.h"
#include "app/shell/qt_main_queue.h"
#include "base/settings_store.h"
#include "platform/desktop/session_type.h"
#include "common/settings_keys.h"
#include "llm/llm_generation_service.h"

namespace mirel::app {

namespace {
// The handler writes to the first end and the event loop reads the second. They are global because
// a signal handler receives no object.
int signalFds[2] = {-1, -1};

// Kept so that messages other than the lost display still reach the handler that was there before.
QtMessageHandler previousMessageHandler = nullptr;

// Qt ends the process with exit() when its X connection breaks; the static
// destructors that follow run while worker threads still do, and crash. What
// a recording keeps is on disk already (its journal, recovered at the next
// start), so the process ends at once instead, with nothing torn down.
void endWhenTheDisplayIsLost(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.startsWith(QLatin1String("The X11 connection broke"))) {
    const std::string line = "The display went away (" + message.toStdString() +
                             "); ending now. A recording in progress is recovered at the next start.\n";
    // Written straight to the descriptor because _exit flushes no stdio buffers.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(1);
  }
  if (previousMessageHandler) previousMessageHandler(type, context, message);
}

void handleSignal(int) {
  char c = 1;
  // Only async-signal-safe work here; the event loop does the rest.
  [[maybe_unused]] auto n = ::write(signalFds[0], &c, 1);
}
}  // namespace

MirelApp::MirelApp(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName("Mirel");
  setOrganizationDomain("velkor.com");
  // The application lives on in the tray when its last window closes.
  setQuitOnLastWindowClosed(false);
  base::setBundleIdentifier(std::string(base::kLogSubsystem));
  // Set before launch, because the shell's code takes the shared queue.
  base::MainQueue::setShared(std::make_shared<QtMainQueue>());
  installSignalHandlers();
  previousMessageHandler = qInstallMessageHandler(endWhenTheDisplayIsLost);
  connect(this, &QCoreApplication::aboutToQuit, this, [this] { applicationWillTerminate(); });
}

MirelApp::~MirelApp() = default;

// If the socket pair fails, no handler is installed, and both signals keep their default action of
// ending the process at once.
void MirelApp::installSignalHandlers() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalFds) != 0) {
    log_.error("Failed to create the signal socket pair");
    return;
  }
  // Ready before the handlers are installed: a signal that arrives before the event loop runs
  // leaves its byte in the socket, to be read later.
  signalNotifier_ = std::make_unique<QSocketNotifier>(signalFds[1], QSocketNotifier::Read);
  connect(signalNotifier_.get(), &QSocketNotifier::activated, this, [this] { onSignal(); });
  struct sigaction sa {};
  sa.sa_handler = handleSignal;
  sigemptyset(&sa.sa_mask);
  // Lets restartable system calls resume after a signal instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void MirelApp::onSignal() {
  char c;
  // The byte must be taken out, or the notifier would keep firing for the same signal.
  [[maybe_unused]] auto n = ::read(signalFds[1], &c, 1);
  log_.info("Termination signal received, quitting");
  // Before launch there is no shell and so nothing to wind down; afterwards the shell calls back
  // when quitting may go ahead.
  if (shell_) {
    shell_->requestQuit([this] { quit(); });
  } else {
    quit();
  }
}

void MirelApp::applicationDidFinishLaunching() {
  // Comes first so that services and shell find the defaults when they read settings.
  common::registerDefaultSettings(base::SettingsStore::standard());
  const auto session = platform::desktop::sessionType();
  if (session == platform::desktop::SessionType::wayland) {
    log_.info("Wayland session (windows on XWayland): screen recording through the ScreenCast portal, "
              "screenshots from its stream or the Screenshot portal, hot keys through the GlobalShortcuts portal "
              "where it answers, else the application actions, paste through the RemoteDesktop portal where it "
              "answers, else the clipboard");
  } else {
    log_.info("X11 session: screen recording and screenshots through MIT-SHM, hot keys through X11 key grabs, "
              "paste through XTest");
  }
  AppServices::Options options;
  options.alertPresenter = std::make_shared<QtAlertPresenter>();
  services_ = std::make_unique<AppServices>(std::move(options));
  auto dependencies = services_->delegateDependencies();
  // Usually handed over by main. Having the object does not mean holding the lock, since acquiring
  // can fail for reasons other than a running instance, hence the separate held check.
  if (!lock_) lock_.emplace(InstanceLock::acquire());
  const bool holdsLock = lock_->held();
  if (!holdsLock) log_.error("No single-instance lock (%s): interrupted recordings are left as they are", lock_->error());
  // Without the lock another running instance cannot be ruled out, and its live recording might be
  // taken for an interrupted one.
  dependencies.recoverInterruptedRecordings = holdsLock;
  shell_ = std::make_unique<DesktopShell>(std::move(dependencies));
  shell_->setMetadataGenerator(services_->metadataGenerator());
  // Captures a bare pointer, so services_ must outlive the settings window's use of this function.
  shell_->settingsWindow().dependencies().retranscribingSession = [services = services_.get()] {
    return services->transcriptionService().activeSessionId();
  };
  shell_->settingsWindow().dependencies().voiceProfileStore = services_->voiceProfileStore();
  shell_->setVoiceProfileStore(services_->voiceProfileStore());
  shell_->setGenerationService(std::make_shared<llm::LLMGenerationService>(services_->llmService()));
  shell_->applicationDidFinishLaunching();
  // Created after the launch step, so a request from another start meets a shell that has already
  // launched.
  activation_ = std::make_unique<InstanceActivation>(
      *lock_, [this] { activate(); }, nullptr, [this](const std::string& name) { activateAction(name); });
  // The exchange empties the stored action, so it runs once.
  if (!launchAction_.empty()) activateAction(std::exchange(launchAction_, {}));
}

void MirelApp::activate() {
  log_.info("Activated by another start");
  if (shell_) shell_->popover().showPopover();
}

void MirelApp::activateAction(const std::string& name) {
  log_.info("Application action \"%s\"", name);
  if (shell_) shell_->runApplicationAction(name);
}

void MirelApp::applicationWillTerminate() {
  log_.info("Application will terminate");
  // Goes first, so no request from another start arrives while the shell shuts down.
  activation_.reset();
  if (shell_) shell_->applicationWillTerminate();
}

}  // namespace mirel::app
