/*
 * Gives tests private folders and environment variables that are put back on destruction. An
 * isolated home makes its fresh folder first, then points the home and XDG variables into it and
 * unsets two Hugging Face ones. Members are destroyed in reverse order, so the variables are
 * restored before the folder they name is removed. The file helpers work on whole files as raw
 * bytes, and the bus configuration is written through them.
 */
#include "support/temp_env.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mirel::test {

TempDir::TempDir() {
  // mkdtemp overwrites the six X's in place, so it needs a writable string, which then holds the
  // real name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "mirel-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overloads keep the destructor from throwing. Owner rights come back first,
  // since a test may have taken them from the folder and removal would then fail.
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the variable changes, because getenv's pointer may not outlive setenv. A
  // variable that was unset stays nullopt, which is not the same as empty.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

IsolatedHome::IsolatedHome()
    : home_("HOME", dir_.path().string()),
      data_("XDG_DATA_HOME", (dir_.path() / "data").string()),
      config_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
      cache_("XDG_CACHE_HOME", (dir_.path() / "cache").string()),
      runtime_("XDG_RUNTIME_DIR", (dir_.path() / "runtime").string()),
      hf_("HF_HOME", std::nullopt),
      hubCache_("HF_HUB_CACHE", std::nullopt) {
  // Each test's application takes its own single-instance lock there.
  std::filesystem::create_directory(runtimeDir());
  std::filesystem::permissions(runtimeDir(), std::filesystem::perms::owner_all);
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::filesystem::path writeSessionBusConfig(const std::filesystem::path& dir) {
  // The one service folder is empty; the system's folders are never named.
  const auto services = dir / "bus-services";
  std::filesystem::create_directories(services);
  const auto config = dir / "session-bus.conf";
  writeFile(config, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)" + services.string() + R"(</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  return config;
}

}  // namespace mirel::test
