#pragma once
// Short measurements of this machine, for choosing defaults it can run: the
// memory read bandwidth (what a streaming speech step is bound by) and the
// single-precision matrix-product rate (what a language model's prompt is
// bound by). Each figure is measured once per machine, identified by its CPU
// model and memory size, and kept in the cache folder:
//
//   MachineProbeCache cache(MachineProbeCache::defaultFile());
//   double gbps = cache.figure("readBandwidthGBps", [] { return measureReadBandwidth(); });
//
// An environment variable forces a figure (tests, and a user who knows
// better): MIREL_PROBE_<NAME>, e.g. MIREL_PROBE_READBANDWIDTHGBPS=2.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace mirel::app {

struct MachineIdentity {
  std::string cpuModel;
  std::uint64_t memoryBytes = 0;
  // One line naming the machine: CPU model and memory size.
  std::string key() const;
};
MachineIdentity thisMachine();

class MachineProbeCache {
 public:
  // <cache folder>/Mirel/machine-probes.txt; nothing when no cache folder is known.
  static std::optional<std::filesystem::path> defaultFile();

  explicit MachineProbeCache(std::optional<std::filesystem::path> file, MachineIdentity machine = thisMachine());

  // The forced figure, else the one kept for this machine, else `measure`'s
  // (kept for the next time). Thread-safe; a failed write only loses the keeping.
  double figure(const std::string& name, const std::function<double()>& measure);
  // The forced or kept figure, never measuring.
  std::optional<double> known(const std::string& name) const;
  // Whether the figure came from the environment, the file or a measurement.
  enum class Source { forced, cached, measured };
  std::optional<Source> sourceOf(const std::string& name) const;

 private:
  std::map<std::string, double> load() const;
  void save(const std::map<std::string, double>& figures) const;

  std::optional<std::filesystem::path> file_;
  MachineIdentity machine_;
  mutable std::mutex mutex_;
  std::map<std::string, Source> sources_;
};

// GB/s read by all cores over a buffer larger than the caches, best of a few
// passes within about a tenth of a second.
double measureReadBandwidth();
// GFLOP/s of single-precision matrix products (OpenBLAS, all cores) at a
// language model's prompt shape, best of a few within about a fifth of a second.
double measureSgemmRate();

// Figure names in the cache.
inline constexpr const char* kReadBandwidthFigure = "readBandwidthGBps";
inline constexpr const char* kSgemmRateFigure = "sgemmGflops";

}  // namespace mirel::app
