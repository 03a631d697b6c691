// Loading and saving an hour of audio.
//
//   audio_files_bench                       # makes its own hour with ffmpeg (~15 s, 300 MB in $TMPDIR)
//   MIREL_BENCH_AUDIO=file.m4a audio_files_bench
//   MIREL_BENCH_MINUTES=10 audio_files_bench
//
// Targets: loadAudioFile of 48 kHz stereo at least 100x real time with its
// extra peak memory under 1.5x the 16 kHz output; saveAsM4A of an hour of
// speech at least 30x, shown beside the FFmpeg command line with the same
// encoder settings on the same samples.
// Counters: x_realtime (audio seconds per wall second) and peak_over_output
// (rise of the peak resident set over the output array's size).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>
#include <unistd.h>

#include "audio/audio_utils.h"

namespace {

namespace fs = std::filesystem;

double minutes() {
  const char* m = std::getenv("MIREL_BENCH_MINUTES");
  return m ? std::atof(m) : 60.0;
}

fs::path scratchFolder() {
  static const fs::path folder = [] {
    fs::path base = fs::temp_directory_path() / ("mirel-audio-bench-" + std::to_string(::getpid()));
    fs::create_directories(base);
    return base;
  }();
  return folder;
}

// 48 kHz stereo FLAC: a tone on the left, noise on the right.
fs::path inputFile() {
  static const fs::path file = []() -> fs::path {
    if (const char* given = std::getenv("MIREL_BENCH_AUDIO")) return given;
    const fs::path made = scratchFolder() / "input.flac";
    const std::string seconds = std::to_string(minutes() * 60.0);
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + seconds +
        " -f lavfi -i anoisesrc=r=48000:a=0.05:d=" + seconds +
        " -filter_complex '[0][1]amerge=inputs=2' -c:a flac '" + made.string() + "'";
    if (std::system(command.c_str()) != 0) return {};
    return made;
  }();
  return file;
}

// Resident set figures from /proc/self/status, in bytes.
std::size_t statusField(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name, 0) == 0) return std::stoull(line.substr(std::string(name).size())) * 1024;
  }
  return 0;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_loadAudioFile(benchmark::State& state) {
  const fs::path file = inputFile();
  if (file.empty()) {
    state.SkipWithError("could not make the input file (is ffmpeg installed?)");
    return;
  }
  const auto seconds = mirel::audio::AudioUtils::audioFileDuration(file);
  double ratio = 0;
  for (auto _ : state) {
    state.PauseTiming();
    resetPeak();
    const std::size_t before = statusField("VmRSS:");
    state.ResumeTiming();
    auto samples = mirel::audio::AudioUtils::loadAudioFile(file);
    state.PauseTiming();
    if (!samples) {
      state.SkipWithError("loadAudioFile failed");
      return;
    }
    const std::size_t peak = statusField("VmHWM:");
    ratio = static_cast<double>(peak - before) / static_cast<double>(samples->size() * sizeof(float));
    samples.reset();
    state.ResumeTiming();
  }
  state.counters["x_realtime"] = benchmark::Counter(seconds.value_or(0) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_over_output"] = ratio;
}
BENCHMARK(BM_loadAudioFile)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

// An hour of speech (an espeak-ng passage repeated) as 16 kHz mono floats;
// a voiced glide under a syllable envelope when espeak-ng or sox is missing.
const std::vector<float>& hourOfSpeech() {
  static const std::vector<float> samples = [] {
    const std::size_t count = static_cast<std::size_t>(minutes() * 60.0 * 16000.0);
    std::vector<float> passage;
    const fs::path raw = scratchFolder() / "passage.f32";
    const std::string command =
        "espeak-ng --stdout 'The quarterly budget review moves to Friday afternoon. Anna sends the numbers before "
        "the meeting, and we agreed that the release slips by two weeks. Please check the notes.' 2>/dev/null | "
        "sox -t wav - -r 16000 -c 1 -e floating-point -b 32 -t raw '" + raw.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) == 0) {
      std::ifstream in(raw, std::ios::binary);
      float x;
      while (in.read(reinterpret_cast<char*>(&x), sizeof x)) passage.push_back(x);
    }
    std::vector<float> out(count);
    if (!passage.empty()) {
      for (std::size_t i = 0; i < count; ++i) out[i] = passage[i % passage.size()];
      return out;
    }
    std::fprintf(stderr, "espeak-ng or sox missing: saving a synthetic voice instead of speech\n");
    double phase = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      phase += 2 * std::numbers::pi * (150.0 + 50.0 * std::sin(2 * std::numbers::pi * 0.2 * t)) / 16000.0;
      out[i] = static_cast<float>(0.3 * std::sin(phase) * (0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t)));
    }
    return out;
  }();
  return samples;
}

void BM_saveAsM4A(benchmark::State& state) {
  const auto& samples = hourOfSpeech();
  const fs::path file = scratchFolder() / "output.m4a";
  for (auto _ : state) mirel::audio::AudioUtils::saveAsM4A(samples, file);
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(samples.size()) / 16000.0 * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_saveAsM4A)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The same samples through the FFmpeg command line with the writer's encoder
// settings (native AAC, fast coder, 16 kHz mono, default bit rate), reading
// raw floats from tmpfs-or-disk: the reference for x_realtime above.
void BM_saveAsM4A_ffmpegCommandLine(benchmark::State& state) {
  const auto& samples = hourOfSpeech();
  const fs::path raw = scratchFolder() / "hour.f32";
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
  const std::string command = "ffmpeg -nostdin -v error -y -f f32le -ar 16000 -ac 1 -i '" + raw.string() +
                              "' -c:a aac -aac_coder fast '" + (scratchFolder() / "cli.m4a").string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("ffmpeg failed (is it installed?)");
      return;
    }
  }
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(samples.size()) / 16000.0 * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_saveAsM4A_ffmpegCommandLine)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(scratchFolder(), ignored);
  return 0;
}
