/*
 * Answers requests for a machine figure from the environment first, then from a small text file,
 * and runs the caller's measurement only when both have nothing. The file's first line carries an
 * identity built from /proc/cpuinfo and sysconf, so a different processor or memory size makes the
 * stored figures count as absent. One mutex guards the file access and the record of where figures
 * came from. The two benchmarks at the end know nothing of the cache: they warm up untimed, repeat
 * within a time budget and return their fastest run.
 */
#include "app/core/machine_probe.h"

#include <cblas.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/logging.h"
#include "base/paths.h"

namespace mirel::app {

namespace {

base::Logger& log() {
  static base::Logger logger{"MachineProbe"};
  return logger;
}

std::string envName(const std::string& figure) {
  std::string name = "MIREL_PROBE_";
  for (char c : figure) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::optional<double> forced(const std::string& figure) {
  const char* text = std::getenv(envName(figure).c_str());
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // Text that doesn't start with a number, zero, negative values and NaN all count as not forced.
  if (end == text || !(value > 0)) return std::nullopt;
  return value;
}

}  // namespace

std::string MachineIdentity::key() const { return cpuModel + " | " + std::to_string(memoryBytes) + " bytes"; }

MachineIdentity thisMachine() {
  MachineIdentity machine;
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    // Each logical processor has its own block in this file, so the first model name found is
    // enough.
    if (line.rfind("model name", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    machine.cpuModel = line.substr(line.find_first_not_of(" \t", colon + 1));
    break;
  }
  if (machine.cpuModel.empty()) machine.cpuModel = "unknown CPU";
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure; the size then stays 0 and the key still forms.
  if (pages > 0 && pageSize > 0) machine.memoryBytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  return machine;
}

std::optional<std::filesystem::path> MachineProbeCache::defaultFile() {
  const auto cache = base::paths::cacheHome();
  if (!cache) return std::nullopt;
  return *cache / "Mirel" / "machine-probes.txt";
}

MachineProbeCache::MachineProbeCache(std::optional<std::filesystem::path> file, MachineIdentity machine)
    : file_(std::move(file)), machine_(std::move(machine)) {}

std::map<std::string, double> MachineProbeCache::load() const {
  std::map<std::string, double> figures;
  if (!file_) return figures;
  const auto bytes = base::readFileBytes(*file_);
  if (!bytes) return figures;
  std::istringstream in(*bytes);
  std::string line;
  // The first line names the machine the figures belong to; another machine's are ignored.
  if (!std::getline(in, line) || line != "machine " + machine_.key()) return figures;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    double value = 0;
    // A line without a name and a positive number is skipped, and the rest of the file still
    // counts.
    if (fields >> name >> value && value > 0) figures[name] = value;
  }
  return figures;
}

// Rewrites the whole file under this machine's header, so figures kept for another machine are
// lost. Names must contain no whitespace, because load splits each line at it.
void MachineProbeCache::save(const std::map<std::string, double>& figures) const {
  if (!file_) return;
  std::ostringstream out;
  out << "machine " << machine_.key() << "\n";
  for (const auto& [name, value] : figures) out << name << " " << value << "\n";
  try {
    std::filesystem::create_directories(file_->parent_path());
    base::writeFileAtomically(*file_, out.str());
  } catch (const std::exception& e) {
    log().error("Could not keep the machine's measured figures: %s", e.what());
  }
}

double MachineProbeCache::figure(const std::string& name, const std::function<double()>& measure) {
  // A forced figure is never written to the file, so removing the variable brings back the kept or
  // measured one.
  if (const auto value = forced(name)) {
    std::lock_guard lock(mutex_);
    sources_[name] = Source::forced;
    return *value;
  }
  // Held through the measurement, so a second thread asking for the same figure waits and then
  // finds it in the file instead of disturbing the timing. `measure` must not call back into this
  // cache, as the mutex isn't recursive.
  std::lock_guard lock(mutex_);
  auto figures = load();
  if (const auto it = figures.find(name); it != figures.end()) {
    sources_[name] = Source::cached;
    return it->second;
  }
  const double value = measure();
  sources_[name] = Source::measured;
  // A figure of zero or less is returned but not kept, so the next call measures again.
  if (value > 0) {
    figures[name] = value;
    save(figures);
  }
  return value;
}

std::optional<double> MachineProbeCache::known(const std::string& name) const {
  if (const auto value = forced(name)) return value;
  std::lock_guard lock(mutex_);
  const auto figures = load();
  const auto it = figures.find(name);
  if (it == figures.end()) return std::nullopt;
  return it->second;
}

std::optional<MachineProbeCache::Source> MachineProbeCache::sourceOf(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = sources_.find(name);
  if (it == sources_.end()) return std::nullopt;
  return it->second;
}

double measureReadBandwidth() {
  // 128 MB is well past any last-level cache; the first touch (page faults)
  // is not timed.
  constexpr std::size_t kFloats = (128u << 20) / sizeof(float);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<float[]> buffer(new float[kFloats]);
  {
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        // Neighbouring slices share their bound, so no element is missed or read twice: with 3
        // threads the 33,554,432 floats split at 11,184,810 and 22,369,621.
        const std::size_t from = kFloats * t / threads, to = kFloats * (t + 1) / threads;
        for (std::size_t i = from; i < to; ++i) buffer[i] = static_cast<float>(i & 7);
      });
    }
    for (auto& w : workers) w.join();
  }
  std::atomic<double> sink{0};
  double best = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  // Two passes run even on a slow machine; after that the deadline or the eighth pass ends the
  // loop.
  for (int pass = 0; pass < 8 && (pass < 2 || std::chrono::steady_clock::now() < deadline); ++pass) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        const std::size_t from = kFloats * t / threads, to = kFloats * (t + 1) / threads;
        // Four separate sums keep each addition from waiting for the one before it, so that memory
        // sets the pace rather than the adder.
        float a = 0, b = 0, c = 0, d = 0;
        std::size_t i = from;
        for (; i + 4 <= to; i += 4) {
          a += buffer[i];
          b += buffer[i + 1];
          c += buffer[i + 2];
          d += buffer[i + 3];
        }
        for (; i < to; ++i) a += buffer[i];
        double expected = sink.load();
        // Adding to the shared sink gives the sums a use, so the compiler has no reason to drop
        // the reads. A failed exchange reloads `expected` and tries again.
        while (!sink.compare_exchange_weak(expected, expected + a + b + c + d)) {
        }
      });
    }
    for (auto& w : workers) w.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Counted in decimal gigabytes: 134,217,728 bytes in 0.01 s give about 13.4.
    best = std::max(best, static_cast<double>(kFloats * sizeof(float)) / seconds / 1e9);
  }
  return best;
}

double measureSgemmRate() {
  // A block of 256 prompt tokens through a 1,536-wide projection.
  constexpr int m = 256, k = 1536, n = 1536;
  std::vector<float> a(static_cast<std::size_t>(m) * k, 0.5f), b(static_cast<std::size_t>(k) * n, 0.25f),
      c(static_cast<std::size_t>(m) * n);
  auto once = [&] {
    // With a beta of 0 the product overwrites `c`, so repeated runs do the same work and nothing
    // accumulates.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f, c.data(), n);
  };
  once();  // threads started, pages touched
  double best = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  for (int run = 0; run < 20 && (run < 3 || std::chrono::steady_clock::now() < deadline); ++run) {
    const auto start = std::chrono::steady_clock::now();
    once();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Each inner step is one multiplication and one addition, hence the 2: about 1.21 billion
    // operations a run, so 0.01 s gives roughly 121.
    if (seconds > 0) best = std::max(best, 2.0 * m * k * n / seconds / 1e9);
  }
  return best;
}

}  // namespace mirel::app
