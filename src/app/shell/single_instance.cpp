#include "app/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusError>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QVariantMap>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>
#include <sstream>
#include <thread>

#include "base/logging.h"

namespace mirel::app {

namespace fs = std::filesystem;

namespace {

const char* const kActivateLine = "activate\n";
// "action <name>\n" runs an application action.
const char* const kActionPrefix = "action ";
const char* const kAnswerLine = "ok\n";

// $XDG_RUNTIME_DIR, else a folder of our own under /tmp that only this
// user can enter (refused when someone else made it first).
std::optional<fs::path> runtimeDirectory(std::string& error) {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) {
    struct stat st {};
    if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return fs::path(dir);
  }
  const fs::path fallback = "/tmp/mirel-runtime-" + std::to_string(::getuid());
  if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot make " + fallback.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (::lstat(fallback.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 0077) != 0) {
    error = fallback.string() + " is not a private folder of this user";
    return std::nullopt;
  }
  return fallback;
}

// How a request to the running instance ended. The holder answers before it
// acts, so a request it never took, or closed unanswered, may be sent again;
// one it took and has not answered yet (a holder busy on a loaded machine)
// is only waited for: sent twice, a "toggle-recording" would undo itself.
enum class Delivery { answered, notTaken, unanswered };

long long microsecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  return std::max<long long>(left.count(), 1000);
}

Delivery activateOverBus(const std::string& destination, const std::string& action,
                         std::chrono::steady_clock::time_point deadline, std::string& error) {
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_user(&bus); r < 0) {
    error = std::string("no session bus: ") + std::strerror(-r);
    return Delivery::notTaken;
  }
  sd_bus_set_method_call_timeout(bus, static_cast<uint64_t>(microsecondsLeft(deadline)));
  sd_bus_error callError = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const char* method = action.empty() ? "Activate" : "ActivateAction";
  const int r = action.empty()
                    ? sd_bus_call_method(bus, destination.c_str(), kApplicationObjectPath, "org.freedesktop.Application",
                                         method, &callError, &reply, "a{sv}", 0)
                    : sd_bus_call_method(bus, destination.c_str(), kApplicationObjectPath, "org.freedesktop.Application",
                                         method, &callError, &reply, "sava{sv}", action.c_str(), 0, 0);
  Delivery delivery = Delivery::answered;
  if (r < 0) {
    error = std::string(method) + " on " + destination + ": " + (callError.message ? callError.message : std::strerror(-r));
    // Delivered but not answered in time (or the holder went before it
    // replied): it may have acted.
    const bool delivered = r == -ETIMEDOUT || sd_bus_error_has_name(&callError, SD_BUS_ERROR_NO_REPLY) ||
                           sd_bus_error_has_name(&callError, SD_BUS_ERROR_TIMEOUT);
    delivery = delivered ? Delivery::unanswered : Delivery::notTaken;
  }
  sd_bus_error_free(&callError);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return delivery;
}

Delivery activateOverSocket(const fs::path& path, const std::string& action,
                            std::chrono::steady_clock::time_point deadline, std::string& error) {
  const std::string line = action.empty() ? std::string(kActivateLine) : kActionPrefix + action + "\n";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(address.sun_path)) {
    error = "socket path too long: " + path.string();
    return Delivery::notTaken;
  }
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return Delivery::notTaken;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    error = path.string() + ": " + std::strerror(errno);
    ::close(fd);
    return Delivery::notTaken;
  }
  // Sent: from here on the request is waited for, never sent again.
  std::string answer;
  Delivery delivery = Delivery::unanswered;
  error = "no answer on " + path.string();
  while (answer.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>((microsecondsLeft(deadline) + 999) / 1000));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // the deadline passed with the request taken
    char buffer[16];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Closed without an answer: the holder did not act on it.
      error = "closed without an answer on " + path.string();
      delivery = Delivery::notTaken;
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  if (answer.find('\n') != std::string::npos) delivery = answer == kAnswerLine ? Delivery::answered : Delivery::notTaken;
  ::close(fd);
  return delivery;
}

}  // namespace

// ---- the lock -----------------------------------------------------------

namespace {

// Opens the lock file without following a link or waiting on a FIFO; -1 with
// errno set when the path holds something that is not a regular file of ours.
int openLockFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  // Non-blocking was only for the open: the lock and the record are plain I/O.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Something that is no lock file of ours lies at the path (a FIFO, a link, a
// folder, a socket, someone else's file): it is renamed out of the way so a
// fresh lock can be made. False when it could not be moved.
bool setAside(const fs::path& path, std::string& error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;  // gone already: try again
  const char* kind = S_ISLNK(st.st_mode)    ? "a symbolic link"
                     : S_ISDIR(st.st_mode)  ? "a folder"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                     : S_ISREG(st.st_mode)  ? "a file of another user"
                                            : "a device";
  const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  fs::path aside = path;
  aside += ".bad-" + std::to_string(stamp) + "-" + std::to_string(::getpid());
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT) return true;
    error = path.string() + " is " + kind + " and cannot be moved aside: " + std::strerror(errno);
    return false;
  }
  base::Logger("AppDelegate").notice("The lock path %s held %s; moved it to %s and made a fresh lock", path.string(),
                                     kind, aside.filename().string());
  return true;
}

}  // namespace

InstanceLock InstanceLock::acquire(const fs::path& runtimeDir) {
  InstanceLock lock;
  fs::path dir = runtimeDir;
  if (dir.empty()) {
    auto found = runtimeDirectory(lock.error_);
    if (!found) return lock;
    dir = *found;
  }
  lock.path_ = dir / (std::string(kApplicationId) + ".lock");
  int fd = -1;
  // A few rounds: another start may be setting the same thing aside.
  for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
    fd = openLockFile(lock.path_);
    if (fd >= 0) break;
    const int e = errno;
    // ELOOP: a link; EISDIR: a folder; ENXIO: a socket; EINVAL: not a regular file of ours.
    if (e != ELOOP && e != EISDIR && e != ENXIO && e != EINVAL && e != EWOULDBLOCK) {
      lock.error_ = lock.path_.string() + ": " + std::strerror(e);
      return lock;
    }
    if (!setAside(lock.path_, lock.error_)) return lock;
  }
  if (fd < 0) {
    lock.error_ = lock.path_.string() + ": cannot make a lock file there";
    return lock;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      lock.state_ = State::busy;
    } else {
      lock.error_ = lock.path_.string() + ": " + std::strerror(e);
    }
    return lock;
  }
  lock.fd_ = fd;
  lock.state_ = State::held;
  lock.publish({});
  return lock;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : state_(other.state_), fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), error_(std::move(other.error_)) {
  other.state_ = State::unavailable;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    state_ = std::exchange(other.state_, State::unavailable);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    error_ = std::move(other.error_);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  // Closing the descriptor releases the lock; the file stays for the next start.
  if (fd_ >= 0) ::close(fd_);
}

fs::path InstanceLock::socketPath() const {
  fs::path p = path_;
  return p.replace_extension(".socket");
}

void InstanceLock::publish(const std::string& busName) {
  if (fd_ < 0) return;
  std::string record = "pid " + std::to_string(::getpid()) + "\n";
  if (!busName.empty()) record += "bus " + busName + "\n";
  if (::ftruncate(fd_, 0) != 0) return;
  [[maybe_unused]] auto n = ::pwrite(fd_, record.data(), record.size(), 0);
}

InstanceRecord readInstanceRecord(const fs::path& lockPath) {
  InstanceRecord record;
  // Never waits on what lies there: a FIFO or a device is no record.
  const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return record;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) text.assign(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::istringstream in(text);
  std::string key, value;
  while (in >> key >> value) {
    if (key == "pid") {
      record.pid = std::strtol(value.c_str(), nullptr, 10);
    } else if (key == "bus") {
      record.busName = value;
    }
  }
  return record;
}

bool isApplicationAction(const std::string& name) {
  return name == kToggleRecordingAction || name == kToggleDictationAction;
}

std::string requestedAction(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0 && isApplicationAction(arg.substr(2))) return arg.substr(2);
  }
  return {};
}

bool activateRunningInstance(const fs::path& lockPath, int patienceMs, const std::string& action) {
  fs::path socket = lockPath;
  socket.replace_extension(".socket");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
  std::string error = "the running instance has not finished starting";
  for (;;) {
    // The holder names its bus connection once it serves; until then it is starting.
    const InstanceRecord record = readInstanceRecord(lockPath);
    Delivery delivery = Delivery::notTaken;
    if (!record.busName.empty()) {
      delivery = activateOverBus(record.busName, action, deadline, error);
    } else if (fs::exists(socket)) {
      delivery = activateOverSocket(socket, action, deadline, error);
    }
    if (delivery == Delivery::answered) return true;
    if (delivery == Delivery::unanswered || std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "Mirel is already running (pid %ld) but did not answer: %s\n", record.pid, error.c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// ---- the holder's side ----------------------------------------------------

namespace {

class ApplicationAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
 public:
  explicit ApplicationAdaptor(InstanceActivation* owner) : QDBusAbstractAdaptor(owner), owner_(owner) {}

 public Q_SLOTS:
  void Activate(const QVariantMap&) { owner_->activate(); }
  // The application opens no documents: opening anything shows the popover.
  void Open(const QStringList&, const QVariantMap&) { owner_->activate(); }
  void ActivateAction(const QString& name, const QVariantList&, const QVariantMap&) {
    owner_->activateAction(name.toStdString());
  }

 private:
  InstanceActivation* owner_;
};

}  // namespace

InstanceActivation::InstanceActivation(InstanceLock& lock, std::function<void()> activate, QObject* parent,
                                       std::function<void(const std::string&)> action)
    : QObject(parent), activate_(std::move(activate)), action_(std::move(action)) {
  if (!lock.held()) return;
  base::Logger log("AppDelegate");
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    new ApplicationAdaptor(this);
    if (bus.registerObject(QString::fromLatin1(kApplicationObjectPath), this, QDBusConnection::ExportAdaptors)) {
      onBus_ = true;
      // Another login's instance on the same bus may own the id; the unique
      // name in the lock file is what later starts use.
      if (!bus.registerService(QString::fromLatin1(kApplicationId)))
        log.info("The bus name %s has another owner; activation goes to %s", kApplicationId,
                 bus.baseService().toStdString());
      std::error_code ec;
      fs::remove(lock.socketPath(), ec);
      lock.publish(bus.baseService().toStdString());
      return;
    }
    log.error("Could not serve %s on the session bus: %s", kApplicationObjectPath,
              bus.lastError().message().toStdString());
  }
  listenOnSocket(lock.socketPath());
}

InstanceActivation::~InstanceActivation() {
  if (onBus_) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(QString::fromLatin1(kApplicationObjectPath));
    bus.unregisterService(QString::fromLatin1(kApplicationId));
  }
  if (server_) {
    const QString path = server_->fullServerName();
    server_->close();
    QFile::remove(path);
  }
}

void InstanceActivation::activate() {
  if (activate_) activate_();
}

void InstanceActivation::activateAction(const std::string& name) {
  if (isApplicationAction(name) && action_) {
    action_(name);
    return;
  }
  base::Logger("AppDelegate").info("Unknown application action \"%s\"; showing the popover", name);
  activate();
}

void InstanceActivation::listenOnSocket(const fs::path& path) {
  // The lock is ours: a socket file there is a dead holder's.
  QLocalServer::removeServer(QString::fromStdString(path.string()));
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(QString::fromStdString(path.string()))) {
    base::Logger("AppDelegate").error("Could not listen on %s: %s", path.string(), server_->errorString().toStdString());
    server_.reset();
    return;
  }
  // Qt made it owner-only (0700, in a private folder first); read and write is all it needs.
  ::chmod(path.c_str(), 0600);
  connect(server_.get(), &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* client = server_->nextPendingConnection()) {
      connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
      QPointer<QLocalSocket> guard(client);
      connect(client, &QLocalSocket::readyRead, this, [this, guard] {
        if (!guard) return;
        if (!guard->canReadLine()) {
          // One short line is all a start sends.
          if (guard->bytesAvailable() > 64) guard->disconnectFromServer();
          return;
        }
        const QByteArray line = guard->readLine(64);
        if (line == kActivateLine) {
          guard->write(kAnswerLine);
          guard->flush();
          activate();
        } else if (line.startsWith(kActionPrefix) && line.endsWith('\n')) {
          guard->write(kAnswerLine);
          guard->flush();
          activateAction(line.mid(static_cast<int>(std::strlen(kActionPrefix))).chopped(1).toStdString());
        }
        guard->disconnectFromServer();
      });
    }
  });
}

}  // namespace mirel::app

#include "single_instance.moc"
