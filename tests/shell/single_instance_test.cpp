// The single-instance lock: one holder per runtime folder, released when its
// holder goes (a dead holder's file blocks nothing), the record a later start
// reads, and a runtime folder that is missing or not private.
#include "app/shell/single_instance.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "support/temp_env.h"

namespace mirel::app {
namespace {

namespace fs = std::filesystem;

// Exercises the lock that keeps one application instance per runtime folder, and the ways a later
// start reaches the holder. Acquiring a lock ends as held, busy or unavailable, and the holder
// leaves a record with its pid and, once published, its bus name. A later start reads that record
// to activate the running instance, or sends an action over the socket beside the lock. The tests
// work on real files, a forked process and a scripted socket server, mostly in temporary folders
// of their own.
TEST(InstanceLock, OneHolderPerFolderUntilItGoes) {
  test::TempDir dir;
  auto first = InstanceLock::acquire(dir.path());
  ASSERT_TRUE(first.held()) << first.error();
  EXPECT_EQ(first.path(), dir.path() / "com.velkor.mirel.lock");
  EXPECT_EQ(first.socketPath(), dir.path() / "com.velkor.mirel.socket");
  struct stat st {};
  ASSERT_EQ(::stat(first.path().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readInstanceRecord(first.path()).pid, ::getpid());

  // Must be refused within one process as well. A classic fcntl record lock would not do that,
  // since it belongs to the process and never conflicts with itself.
  auto second = InstanceLock::acquire(dir.path());
  EXPECT_TRUE(second.busy());
  EXPECT_FALSE(second.held());
  {
    // Ownership passes to `moved`, so the lock ends with this block while `first` still exists.
    // The checks after the block rely on that.
    InstanceLock moved = std::move(first);
    EXPECT_TRUE(moved.held());
    EXPECT_TRUE(InstanceLock::acquire(dir.path()).busy()) << "a move keeps the lock";
  }
  EXPECT_TRUE(fs::exists(dir.path() / "com.velkor.mirel.lock")) << "the file stays for the next start";
  EXPECT_TRUE(InstanceLock::acquire(dir.path()).held()) << "released with its holder";
}

// A forked child takes the lock and is then killed, so no destructor of its own can release it or
// tidy the record.
TEST(InstanceLock, AKilledHoldersFileBlocksNothing) {
  test::TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = InstanceLock::acquire(dir.path());
    lock.publish(":1.42");
    // Sent after publish, so once the parent has read this byte the record is complete and can be
    // checked without a race.
    char c = lock.held() ? 'y' : 'n';
    [[maybe_unused]] auto n = ::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_TRUE(InstanceLock::acquire(dir.path()).busy());
  const InstanceRecord record = readInstanceRecord(dir.path() / "com.velkor.mirel.lock");
  EXPECT_EQ(record.pid, child);
  EXPECT_EQ(record.busName, ":1.42");

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // waitpid has returned, so the child is gone and the kernel has closed its descriptors.
  // Acquiring before that could still find the lock busy.
  auto next = InstanceLock::acquire(dir.path());
  ASSERT_TRUE(next.held()) << next.error();
  // The dead holder's record is replaced, bus name and all.
  const InstanceRecord fresh = readInstanceRecord(next.path());
  EXPECT_EQ(fresh.pid, ::getpid());
  EXPECT_TRUE(fresh.busName.empty());
}

// A record may be cut short or hold something else, so reading falls back to pid 0 and an empty
// bus name instead of failing.
TEST(InstanceLock, RecordsAreReadLeniently) {
  test::TempDir dir;
  const struct {
    const char* text;
    long pid;
    const char* bus;
  } cases[] = {
      {"pid 12\nbus :1.7\n", 12, ":1.7"},
      {"pid 12\n", 12, ""},
      {"", 0, ""},
      {"garbage", 0, ""},
      {"bus :1.9\npid 3", 3, ":1.9"},
  };
  // The last case shows that the order of lines is free and that a final line needs no newline:
  // "bus :1.9\npid 3" gives pid 3 and bus ":1.9".
  for (const auto& c : cases) {
    test::writeFile(dir.path() / "record", c.text);
    const InstanceRecord r = readInstanceRecord(dir.path() / "record");
    EXPECT_EQ(r.pid, c.pid) << c.text;
    EXPECT_EQ(r.busName, c.bus) << c.text;
  }
  EXPECT_EQ(readInstanceRecord(dir.path() / "missing").pid, 0);
}

// Unavailable is kept apart from busy: busy means that there is a holder to activate, which is not
// so here. The error names the folder, so the cause can be found.
TEST(InstanceLock, AFolderThatCannotHoldTheLockIsReportedNotBusy) {
  auto lock = InstanceLock::acquire("/nonexistent/mirel-runtime");
  EXPECT_EQ(lock.state(), InstanceLock::State::unavailable);
  EXPECT_NE(lock.error().find("/nonexistent/mirel-runtime"), std::string::npos) << lock.error();
}

TEST(InstanceLock, WithoutXdgRuntimeDirAPrivateFolderUnderTmpIsUsed) {
  test::ScopedEnv none("XDG_RUNTIME_DIR", std::nullopt);
  auto lock = InstanceLock::acquire();
  // Held and busy are both accepted, because this folder is shared by the user's processes and a
  // running application may hold its lock.
  ASSERT_NE(lock.state(), InstanceLock::State::unavailable) << lock.error();
  const fs::path folder = "/tmp/mirel-runtime-" + std::to_string(::getuid());
  EXPECT_EQ(lock.path().parent_path(), folder);
  struct stat st {};
  // lstat looks at the path itself. A symbolic link there would show the link's own mode, not that
  // of the folder behind it.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(InstanceLock, NobodyAnsweringMeansAFailedActivationWithinItsPatience) {
  test::TempDir dir;
  auto lock = InstanceLock::acquire(dir.path());
  ASSERT_TRUE(lock.held());
  // Held, but neither a bus name nor a socket: the holder never answers.
  testing::internal::CaptureStderr();
  // The patience is 300 ms. The record holds this process's own pid, which is why the message is
  // expected to name it.
  EXPECT_FALSE(activateRunningInstance(lock.path(), 300));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("already running (pid " + std::to_string(::getpid()) + ") but did not answer"), std::string::npos)
      << said;
}


// A holder on the socket, scripted per request: answer after a delay, close
// unanswered, or never answer. A later start sends a request the holder took
// once only, however long the answer takes: sent again, a toggle would undo
// itself. A request closed unanswered was not acted on and is sent again.
TEST(InstanceLock, ARequestTheHolderTookIsSentOnceHoweverLateTheAnswer) {
  // The ways the scripted holder can treat a connection. Closing without an answer and keeping
  // silent must stay distinct, as the sender may retry after the first but not after the second.
  enum class Reply { answerAfter1500ms, closeUnanswered, never };
  struct Case {
    const char* what;
    std::vector<Reply> replies;  // per connection, in order
    int patienceMs;
    bool activated;
    int requests;
  };
  const Case cases[] = {
      {"an answer after 1.5 s", {Reply::answerAfter1500ms}, 5000, true, 1},
      {"closed unanswered, then answered", {Reply::closeUnanswered, Reply::answerAfter1500ms}, 5000, true, 2},
      {"taken and never answered", {Reply::never}, 2500, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    auto lock = InstanceLock::acquire(dir.path());
    ASSERT_TRUE(lock.held());
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field, and the struct was zeroed, so the path stays
    // terminated.
    std::strncpy(address.sun_path, lock.socketPath().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 8), 0);
    std::atomic<int> requests{0};
    std::atomic<bool> stop{false};
    std::thread holder([&] {
      std::vector<int> open;
      std::size_t taken = 0;
      while (!stop) {
        pollfd p{server, POLLIN, 0};
        // Waits 50 ms at a time so that `stop` is noticed soon, and goes on to accept when a
        // connection is waiting, so accept does not block the thread for good.
        if (::poll(&p, 1, 50) != 1) continue;
        const int client = ::accept(server, nullptr, nullptr);
        char line[64] = {};
        // The buffer is zeroed and one byte is held back, so the text is terminated. A connection
        // that sends something else is not counted as a request.
        if (::recv(client, line, sizeof line - 1, 0) > 0 && std::string(line) == "action toggle-recording\n") ++requests;
        // A connection beyond the script gets an answer too, so an unwanted repeat shows up in the
        // request count instead of hanging the test.
        const Reply reply = taken < c.replies.size() ? c.replies[taken] : Reply::answerAfter1500ms;
        ++taken;
        if (reply == Reply::answerAfter1500ms) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          // MSG_NOSIGNAL matters if the sender has already given up: without it the write could
          // raise SIGPIPE and end the test process.
          [[maybe_unused]] auto n = ::send(client, "ok\n", 3, MSG_NOSIGNAL);
        }
        if (reply == Reply::never) {
          // Kept open until the thread ends, since closing it now would look like a request closed
          // unanswered and invite a second one.
          open.push_back(client);
        } else {
          ::close(client);
        }
      }
      for (int fd : open) ::close(fd);
    });
    testing::internal::CaptureStderr();
    // In the second case the first connection closes at once and the repeat is answered after 1.5
    // s, within the 5 s patience: activated, two requests. In the third, 2.5 s pass in silence:
    // not activated, one request.
    EXPECT_EQ(activateRunningInstance(lock.path(), c.patienceMs, "toggle-recording"), c.activated);
    const std::string said = testing::internal::GetCapturedStderr();
    stop = true;
    // Joined before the socket is closed and the count is read, because the thread uses both, and
    // other locals of this loop, by reference.
    holder.join();
    ::close(server);
    EXPECT_EQ(requests.load(), c.requests) << said;
    if (!c.activated) {
      EXPECT_NE(said.find("did not answer"), std::string::npos) << said;
    }
  }
}

// Whatever lies at the lock path that is not a regular file of ours is moved
// aside (with a notice) and a fresh lock is made and held; a link's target is
// never touched, and reading the record never waits on a FIFO.
TEST(InstanceLock, AnythingButALockFileAtThePathIsSetAsideAndAFreshLockHeld) {
  // `make` puts the obstacle at `at`, the lock's own path; `elsewhere` is a file in another folder
  // for the links to point to or near.
  struct Case {
    const char* what;
    std::function<void(const fs::path& at, const fs::path& elsewhere)> make;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a symbolic link", [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere, at); }},
      {"a dangling symbolic link",
       [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere / "missing", at); }},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
      {"a socket",
       [](const fs::path& at, const fs::path&) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, at.c_str(), sizeof(address.sun_path) - 1);
         // Binding creates the socket file, and closing the descriptor leaves it there, so what
         // remains is a socket that nobody serves.
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(s);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    // A separate folder, so the link's target lies outside the one where the files set aside are
    // counted.
    test::TempDir other;
    const fs::path target = other.path() / "someone-elses-file";
    test::writeFile(target, "keep me");
    const fs::path at = dir.path() / "com.velkor.mirel.lock";
    c.make(at, target);
    // Reading the record never hangs on what lies there.
    EXPECT_EQ(readInstanceRecord(at).pid, 0);

    base::LogCapture capture;
    auto lock = InstanceLock::acquire(dir.path());
    ASSERT_TRUE(lock.held()) << lock.error();
    struct stat st {};
    // lstat again, because stat would follow a link to a regular file and pass even if the link
    // had not been replaced.
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readInstanceRecord(at).pid, ::getpid());
    EXPECT_EQ(test::readFile(target), "keep me");
    // Both link cases share one wording, so "a dangling symbolic link" is looked up as "held a
    // symbolic link", while "a FIFO" is looked up as "held a FIFO".
    EXPECT_EQ(capture.countContaining(std::string("held ") + (std::string(c.what).find("link") != std::string::npos
                                                                  ? "a symbolic link"
                                                                  : c.what)),
              1u);
    std::size_t aside = 0;
    // rfind with position 0 can match at the start alone, so this counts names with the ".bad-"
    // prefix and leaves out the fresh lock file.
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().filename().string().rfind("com.velkor.mirel.lock.bad-", 0) == 0) ++aside;
    EXPECT_EQ(aside, 1u) << "what was there is kept, renamed";
    EXPECT_TRUE(InstanceLock::acquire(dir.path()).busy()) << "two holders never";
  }
}

// An action needs its leading dashes and a known name. It may follow other options, as after
// "-platform xcb"; a bare word, an unknown name or a lone "--" gives an empty string.
TEST(InstanceLock, TheCommandLineNamesAnApplicationActionOrNone) {
  struct Case {
    std::vector<std::string> args;
    std::string action;
  };
  const Case cases[] = {
      {{"mirel"}, ""},
      {{"mirel", "--toggle-recording"}, "toggle-recording"},
      {{"mirel", "--toggle-dictation"}, "toggle-dictation"},
      {{"mirel", "-platform", "xcb", "--toggle-dictation"}, "toggle-dictation"},
      {{"mirel", "toggle-recording"}, ""},
      {{"mirel", "--toggle-everything"}, ""},
      {{"mirel", "--"}, ""},
  };
  for (const auto& c : cases) {
    // A mutable copy, since argv is made of char pointers. `args` must not grow or change after
    // the pointers are taken, or they would dangle.
    std::vector<std::string> args = c.args;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    EXPECT_EQ(requestedAction(static_cast<int>(argv.size()), argv.data()), c.action) << args.back();
  }
  // This check takes the name without its dashes, the form in which an action travels over the
  // socket.
  EXPECT_TRUE(isApplicationAction("toggle-recording"));
  EXPECT_TRUE(isApplicationAction("toggle-dictation"));
  EXPECT_FALSE(isApplicationAction("quit"));
  EXPECT_FALSE(isApplicationAction(""));
}

}  // namespace
}  // namespace mirel::app
