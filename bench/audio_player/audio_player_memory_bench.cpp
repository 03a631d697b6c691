// Resident memory while playing: a one-hour M4A against a 2 s one. The player
// decodes as it plays, so the two should stay within a few MB of each other.
// Needs a sound server (PULSE_SERVER, e.g. from scripts/ci/start-fixtures)
// and the ffmpeg CLI; makes its files in a temporary folder.
//
//   audio_player_memory_bench [seconds-to-play, default 3]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/audio/ffmpeg_audio_decoder.h"
#include "platform/audio/pulse_player.h"

namespace audio = mirel::platform::audio;

namespace {

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

bool makeTone(const std::filesystem::path& out, int seconds) {
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=16000:duration=" +
                          std::to_string(seconds) + " -ac 1 -c:a aac -b:a 32k '" + out.string() + "'";
  return std::system(cmd.c_str()) == 0;
}

// Plays `seconds` from the start and from the middle; returns the peak RSS seen.
long playAndMeasure(const std::filesystem::path& file, double seconds) {
  audio::PulsePlayer player(std::make_unique<audio::FfmpegAudioDecoder>(file), {});
  player.play();
  long peak = 0;
  const auto sample = [&](double forSeconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(forSeconds);
    while (std::chrono::steady_clock::now() < end) {
      peak = std::max(peak, residentKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  sample(seconds / 2);
  player.setCurrentTime(player.duration() / 2);
  sample(seconds / 2);
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("PULSE_SERVER")) {
    std::fprintf(stderr, "PULSE_SERVER is not set: start a sound server first (scripts/ci/start-fixtures)\n");
    return 1;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  char dirTemplate[] = "/tmp/mirel-player-bench.XXXXXX";
  const std::filesystem::path dir = mkdtemp(dirTemplate);
  const auto shortFile = dir / "short.m4a", longFile = dir / "hour.m4a";
  if (!makeTone(shortFile, 2) || !makeTone(longFile, 3600)) {
    std::fprintf(stderr, "ffmpeg could not make the test files\n");
    return 1;
  }
  const long base = residentKiB();
  const long shortPeak = playAndMeasure(shortFile, seconds);
  const long longPeak = playAndMeasure(longFile, seconds);
  std::printf("resident before: %ld KiB\n2 s file: %ld KiB\n1 h file: %ld KiB\ndifference: %+ld KiB\n", base,
              shortPeak, longPeak, longPeak - shortPeak);
  std::filesystem::remove_all(dir);
  return 0;
}
