#pragma once
// Test helpers: private temp folders and environment overrides that undo
// themselves, so no test touches the real home or another test's files.
#include <filesystem>
#include <optional>
#include <string>

namespace mirel::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) one variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// HOME, the XDG data, config and cache folders and a private XDG runtime
// folder (0700) pointed at a fresh temp folder.
class IsolatedHome {
 public:
  IsolatedHome();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path dataHome() const { return dir_.path() / "data"; }
  std::filesystem::path configHome() const { return dir_.path() / "config"; }
  std::filesystem::path cacheHome() const { return dir_.path() / "cache"; }
  std::filesystem::path runtimeDir() const { return dir_.path() / "runtime"; }

 private:
  TempDir dir_;
  ScopedEnv home_, data_, config_, cache_, runtime_, hf_, hubCache_;
};

// Writes `dir`/session-bus.conf, a session bus configuration that can start
// no service at all, and returns its path: a test's private bus then has only
// what the test puts on it, not a portal or daemon the machine has installed.
std::filesystem::path writeSessionBusConfig(const std::filesystem::path& dir);

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& bytes);

}  // namespace mirel::test
