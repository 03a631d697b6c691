// The per-machine figures: measured once and kept in the cache folder for
// the same CPU and memory, measured again on another machine, forced by
// the environment.
#include <gtest/gtest.h>

#include "app/core/machine_probe.h"
#include "base/atomic_file.h"
#include "support/temp_env.h"

namespace mirel::app {
namespace {

MachineIdentity machine(const char* cpu, std::uint64_t memory) { return {cpu, memory}; }

TEST(MachineProbeCache, MeasuresOncePerMachineAndKeepsTheFigureInItsFile) {
  test::TempDir dir;
  const auto file = dir.path() / "Mirel" / "machine-probes.txt";
  int measured = 0;
  auto measure = [&] {
    ++measured;
    return 31.5;
  };
  {
    MachineProbeCache cache(file, machine("Test CPU @ 3.0GHz", 32ull << 30));
    EXPECT_DOUBLE_EQ(cache.figure("readBandwidthGBps", measure), 31.5);
    EXPECT_EQ(cache.sourceOf("readBandwidthGBps"), MachineProbeCache::Source::measured);
  }
  EXPECT_EQ(measured, 1);
  // The next launch on the same machine reads it.
  MachineProbeCache again(file, machine("Test CPU @ 3.0GHz", 32ull << 30));
  EXPECT_DOUBLE_EQ(again.figure("readBandwidthGBps", measure), 31.5);
  EXPECT_EQ(again.sourceOf("readBandwidthGBps"), MachineProbeCache::Source::cached);
  EXPECT_EQ(measured, 1);
  // A second figure joins the first.
  EXPECT_DOUBLE_EQ(again.figure("sgemmGflops", [] { return 290.0; }), 290.0);
  MachineProbeCache third(file, machine("Test CPU @ 3.0GHz", 32ull << 30));
  EXPECT_DOUBLE_EQ(third.figure("readBandwidthGBps", measure), 31.5);
  EXPECT_DOUBLE_EQ(third.figure("sgemmGflops", [] { return 1.0; }), 290.0);
  EXPECT_EQ(measured, 1);

  // More memory or another CPU is another machine: measured again.
  for (const auto& other : {machine("Test CPU @ 3.0GHz", 64ull << 30), machine("Other CPU", 32ull << 30)}) {
    MachineProbeCache moved(file, other);
    EXPECT_DOUBLE_EQ(moved.figure("readBandwidthGBps", [] { return 12.0; }), 12.0);
    EXPECT_EQ(moved.sourceOf("readBandwidthGBps"), MachineProbeCache::Source::measured);
  }
}

TEST(MachineProbeCache, TheEnvironmentForcesAFigureAndABadFileIsMeasuredOver) {
  test::TempDir dir;
  const auto file = dir.path() / "machine-probes.txt";
  base::writeFileAtomically(file, "not the format at all\n\x01\x02");
  {
    test::ScopedEnv forced("MIREL_PROBE_READBANDWIDTHGBPS", "2.5");
    MachineProbeCache cache(file, machine("CPU", 1));
    EXPECT_DOUBLE_EQ(cache.figure("readBandwidthGBps", [] { return 40.0; }), 2.5);
    EXPECT_EQ(cache.sourceOf("readBandwidthGBps"), MachineProbeCache::Source::forced);
  }
  for (const char* unusable : {"", "fast", "-3", "0"}) {
    test::ScopedEnv forced("MIREL_PROBE_READBANDWIDTHGBPS", std::string(unusable));
    MachineProbeCache cache(file, machine("CPU", 1));
    EXPECT_DOUBLE_EQ(cache.figure("readBandwidthGBps", [] { return 40.0; }), 40.0) << unusable;
  }
  // Without a cache folder every launch measures.
  MachineProbeCache nowhere(std::nullopt, machine("CPU", 1));
  int measured = 0;
  for (int i = 0; i < 2; ++i) nowhere.figure("readBandwidthGBps", [&] { return ++measured * 1.0; });
  EXPECT_EQ(measured, 2);
}

TEST(MachineProbe, NamesThisMachineAndMeasuresSomeBandwidth) {
  const MachineIdentity here = thisMachine();
  EXPECT_FALSE(here.cpuModel.empty());
  EXPECT_GT(here.memoryBytes, 0u);
  EXPECT_NE(here.key().find(std::to_string(here.memoryBytes)), std::string::npos);
  EXPECT_GT(measureReadBandwidth(), 0.1);
}

}  // namespace
}  // namespace mirel::app
