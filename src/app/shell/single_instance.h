#pragma once
// One running application per login session.
//
// The running instance holds an advisory lock on
// $XDG_RUNTIME_DIR/com.velkor.mirel.lock for its whole life; the kernel drops
// it when the process ends, however it ends, so a lock file left behind
// never blocks a new start. The holder writes its pid and its D-Bus unique
// name into the file once it can be activated.
//
//   auto lock = InstanceLock::acquire();             // before Qt starts
//   if (lock.busy()) return activateRunningInstance(lock.path()) ? 0 : 1;
//   ...
//   InstanceActivation activation(lock, [] { showPopover(); });
//
// A later start asks the holder to show itself: over the session bus
// (org.freedesktop.Application.Activate at /com/velkor/mirel, addressed to
// the holder's unique name, since tests may run several instances on one
// bus), or, without a session bus, over a 0600 local socket next to the lock.
// `mirel --toggle-recording` and `--toggle-dictation` ask it to run that
// action instead (ActivateAction "toggle-recording", "toggle-dictation", the
// same the desktop's own shortcut settings and desktop-entry actions use).
#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QLocalServer;

namespace mirel::app {

inline constexpr const char* kApplicationId = "com.velkor.mirel";
inline constexpr const char* kApplicationObjectPath = "/com/velkor/mirel";

class InstanceLock {
 public:
  enum class State { held, busy, unavailable };

  // Takes the lock in `runtimeDir` (empty: $XDG_RUNTIME_DIR, else a private
  // folder under /tmp). Never blocks.
  static InstanceLock acquire(const std::filesystem::path& runtimeDir = {});

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  ~InstanceLock();

  State state() const { return state_; }
  bool held() const { return state_ == State::held; }
  bool busy() const { return state_ == State::busy; }
  // Why the lock could not be made (state unavailable).
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path socketPath() const;

  // The holder's record for later starts: "pid <n>\nbus <unique name>\n".
  void publish(const std::string& busName);

 private:
  InstanceLock() = default;
  State state_ = State::unavailable;
  int fd_ = -1;
  std::filesystem::path path_;
  std::string error_;
};

// What a later start reads from the lock file.
struct InstanceRecord {
  long pid = 0;
  std::string busName;  // empty: the holder has no session bus
};
InstanceRecord readInstanceRecord(const std::filesystem::path& lockPath);

// Run by a start that found the lock busy, before any Qt object exists:
// asks the holder to show its popover. Waits up to `patience` for a holder
// still starting up, and for the answer of a busy one: a request the holder
// took is never sent twice. False (with the reason on stderr) when nothing
// answered.
// `action` non-empty: runs that application action instead.
bool activateRunningInstance(const std::filesystem::path& lockPath, int patienceMs = 5000,
                             const std::string& action = {});

// The application actions a start can ask for.
inline constexpr const char* kToggleRecordingAction = "toggle-recording";
inline constexpr const char* kToggleDictationAction = "toggle-dictation";
bool isApplicationAction(const std::string& name);
// The action a command line asks for ("--toggle-recording" ->
// "toggle-recording"), empty when none.
std::string requestedAction(int argc, char** argv);

// The holder's side: serves org.freedesktop.Application on the session bus
// (and asks for the application id as its well-known name), or the local
// socket when no bus runs; each activation runs `activate` on the GUI thread.
class InstanceActivation : public QObject {
  Q_OBJECT
 public:
  InstanceActivation(InstanceLock& lock, std::function<void()> activate, QObject* parent = nullptr,
                     std::function<void(const std::string&)> action = {});
  ~InstanceActivation() override;

  bool onSessionBus() const { return onBus_; }
  void activate();
  // A known application action runs `action`; an unknown one only shows.
  void activateAction(const std::string& name);

 private:
  void listenOnSocket(const std::filesystem::path& path);

  std::function<void()> activate_;
  std::function<void(const std::string&)> action_;
  std::unique_ptr<QLocalServer> server_;
  bool onBus_ = false;
};

}  // namespace mirel::app
