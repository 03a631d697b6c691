#pragma once
// A pipe microphone of the test's own on the fixture's PulseAudio daemon.
// The fixture's shared pipe source keeps whatever was written into its FIFO
// and not read (the daemon only reads it while a stream records), so a test
// that wrote there would be heard by the next one. Instead every test that
// plays into a microphone loads its own pipe source (a fresh FIFO), makes it
// the default source for as long as it lives, and unloads it at the end:
// nothing one test wrote can reach another.
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

#include "support/temp_env.h"

namespace mirel::test {

class PipeSource {
 public:
  struct Format {
    std::string sample = "float32le";  // what the capture pipeline delivers: no conversion on the way
    int rate = 16000;
    int channels = 1;
  };
  enum class Role { defaultSource, namedOnly };

  // True when a PulseAudio daemon answers (under scripts/ci/start-fixtures).
  static bool daemonPresent();

  explicit PipeSource(Role role = Role::defaultSource) : PipeSource(Format{}, role) {}
  PipeSource(Format format, Role role);
  // Puts the fixture's source back as the default, then unloads ours.
  ~PipeSource();
  PipeSource(const PipeSource&) = delete;
  PipeSource& operator=(const PipeSource&) = delete;

  // False (with the reason in error()) when the module did not load.
  bool loaded() const { return module_ >= 0; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  const std::filesystem::path& fifo() const { return fifo_; }

  // Writes raw bytes into the FIFO, blocking until all are taken.
  bool write(const void* data, std::size_t bytes) const;
  bool write(std::span<const float> samples) const { return write(samples.data(), samples.size_bytes()); }

 private:
  TempDir dir_;
  std::string name_;
  std::filesystem::path fifo_;
  int module_ = -1;
  bool madeDefault_ = false;
  std::string error_;
};

// The default source's name as the daemon reports it ("" when it cannot).
std::string defaultPulseSource();

}  // namespace mirel::test
