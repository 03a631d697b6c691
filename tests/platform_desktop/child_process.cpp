#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <stdexcept>

namespace mirel::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::filesystem::path& output) {
  int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + output.string());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fd);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

ChildProcess::~ChildProcess() { stop(); }

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  // Already reaped by the test: the number may belong to someone else now.
  if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
    pid_ = -1;
    return;
  }
  ::kill(pid_, SIGTERM);
  int status = 0;
  // A child that outlives its quit (the app waits up to a minute for its
  // audio writer) must not hold the suite until CTest's time-out, which
  // says nothing: its threads' stacks go to the test's output, then it is
  // killed.
  for (int tenths = 0; tenths < 900; ++tenths) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    ::usleep(100'000);
  }
  std::fprintf(stderr, "process %d did not end within 90 s of SIGTERM; its threads:\n", static_cast<int>(pid_));
  std::fflush(stderr);
  const std::string dump = "command -v gdb >/dev/null && gdb -p " + std::to_string(pid_) +
                           " -batch -ex 'thread apply all bt' 2>/dev/null 1>&2";
  if (std::system(dump.c_str()) != 0) std::fprintf(stderr, "(no stacks: gdb is not installed)\n");
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string runCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace mirel::test
