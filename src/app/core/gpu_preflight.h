#pragma once
// Whether the array framework can compute on this machine: its default
// device (the GPU when the build has a GPU backend, else the CPU, which
// counts as usable), that device's availability, and one tiny evaluation.
#include <string>

namespace mirel::app {

struct GpuProbeResult {
  enum class Outcome { usable, noDevice, failedToStart };
  Outcome outcome = Outcome::usable;
  std::string device;  // "cpu", "gpu:0 (<name>)"
  std::string error;   // for failedToStart
};

// Asks MLX. Never throws.
GpuProbeResult probeMlx();

// PRETTY_NAME of /etc/os-release (else NAME, else "Linux").
std::string operatingSystemName();

}  // namespace mirel::app
