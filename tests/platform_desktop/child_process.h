#pragma once
// A helper program started by a test and ended by its pid when the test ends.
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mirel::test {

class ChildProcess {
 public:
  // Runs argv with stdout (and stderr) going to `output`.
  ChildProcess(std::vector<std::string> argv, const std::filesystem::path& output);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Runs a command to its end and returns its standard output.
std::string runCommand(const std::string& command);

}  // namespace mirel::test
