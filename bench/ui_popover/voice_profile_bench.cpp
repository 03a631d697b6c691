// A voice profile from a one-hour session (one speaker talking every other
// minute) through the popover's speaker sheets, the real store decoding the
// M4A and a diarization service with the real speaker-audio cut and a fixed
// embedding. Reported: the peak resident memory the work added, as a
// multiple of the decoded samples (target under 1.5), and the longest single
// main-queue step (target under 20 ms).
#include <benchmark/benchmark.h>

#include <fstream>
#include <thread>

#include "../../tests/ui_popover/transcript_editing_fixture.h"
#include "base/task_pool.h"
#include "speakers/speaker_diarization_service.h"
#include "speakers/voice_profile_store.h"

namespace {

using namespace mirel;
using Clock = std::chrono::steady_clock;

// One hour of audio; the recording's length, its speaker turns and the decoded size are all
// derived from this.
constexpr int kSeconds = 3600;

// Stands in for a diarization service without loading a model: it is ready at once and its
// embedding is a constant, so the cut below is the part whose cost grows with the recording.
class CutOnly final : public speakers::SpeakerDiarizationService {
 public:
  State state() const override { return {State::Kind::ready, ""}; }
  void prepareModels() override {}
  void prepareRealtimeSession() override {}
  std::optional<common::SpeakerId> diarizeRealtimeChunk(std::span<const float>, double) override { return {}; }
  std::vector<float> extractEmbedding(std::span<const float>) override { return {0.5f, 0.5f}; }
  // Joins the turns of one speaker into a new buffer. Times become indices by truncation: at
  // 16,000 Hz a turn from 60 s to 120 s covers samples 960,000 up to 1,920,000. The end is clamped
  // to the audio, and a turn that starts past it is skipped.
  std::vector<float> extractSpeakerAudio(common::SpeakerId id, std::span<const float> samples,
                                         const std::vector<session::SpeakerSegment>& segments, double rate) override {
    std::vector<float> out;
    for (const auto& s : segments) {
      if (s.speakerId != id) continue;
      const auto first = static_cast<std::size_t>(s.startTime * rate);
      const auto last = std::min(samples.size(), static_cast<std::size_t>(s.endTime * rate));
      if (first < last) out.insert(out.end(), samples.begin() + first, samples.begin() + last);
    }
    return out;
  }
};

// The field is matched at the start of a line and must include its colon. stol skips the padding
// and stops at the unit, so the result is in kB; a field that isn't found gives 0.
long kilobytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

void BM_ProfileFromOneHour(benchmark::State& state) {
  test::EditingFixture f;
  const auto audio = f.dir.path() / "hour.m4a";
  const std::string command = "ffmpeg -v error -y -f lavfi -i sine=frequency=300:sample_rate=16000:duration=" +
                              std::to_string(kSeconds) + " -ac 1 -c:a aac '" + audio.string() + "'";
  if (std::system(command.c_str()) != 0) {
    state.SkipWithError("ffmpeg failed");
    return;
  }
  std::vector<session::SpeakerSegment> turns;
  // Minute m goes to speaker m % 2, so speaker 0 holds 30 of the 60 turns, half of the samples.
  for (int m = 0; m < kSeconds / 60; ++m) turns.push_back({m % 2, m * 60.0, m * 60.0 + 60});
  speakers::VoiceProfileStore profiles(f.dir.path() / "voice_profiles");
  base::TaskPool pool(2);
  f.configure = [&](ui::popover::MenuBarViewModel::Dependencies& d) {
    d.voiceProfiles = &profiles;
    d.diarization = std::make_shared<CutOnly>();
    d.taskPool = &pool;
  };
  auto s = f.make("Hour", {{"a", 0, 0, 1}, {"b", 1, 1, 2}}, turns, audio.string());
  f.build().setSelectedSession(s);
  auto* sheets = f.model->speakers();
  double longest = 0, ratio = 0;
  // Writing 5 to clear_refs resets the kernel's peak (VmHWM) to the present resident size, so the
  // setup's own peak doesn't count. The inner scope closes the stream, and so flushes it, before
  // the base is read.
  for (auto _ : state) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long base = kilobytes("VmRSS:");
    sheets->beginCreateVoiceProfile(s, 0);
    sheets->createVoiceProfile();
    // This thread plays the main queue until the profile is finished. Each runPending() call is
    // timed as one step; the sleep lies outside that timing.
    while (sheets->isCreatingVoiceProfile()) {
      const auto start = Clock::now();
      f.queue.runPending();
      longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // In kB like the status fields: 3600 * 16000 * 4 / 1024 = 225,000, so a ratio of 1.5 means a
    // peak 337,500 kB above the base.
    const double decoded = kSeconds * 16000.0 * sizeof(float) / 1024.0;
    ratio = (kilobytes("VmHWM:") - base) / decoded;
  }
  state.counters["peak_over_decoded"] = ratio;
  state.counters["longest_main_step_ms"] = longest;
  state.counters["profiles"] = static_cast<double>(profiles.profiles().size());
}
BENCHMARK(BM_ProfileFromOneHour)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
