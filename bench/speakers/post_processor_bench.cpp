// The post-processor's main-thread share of a three-hour session: 2,160
// transcript segments, 5,000 speaker turns, a tail and the language model's
// answers, with the real session store writing to disk. Every closure the
// run puts on the main queue is timed alone; the target is 20 ms for the
// longest. Diarization, assignment and matching run on the pool.
//
//   post_processor_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <time.h>

#include "base/event_bus.h"
#include "base/settings_store.h"
#include "base/task_pool.h"
#include "common/settings_keys.h"
#include "session/session_store.h"
#include "speakers/background_post_processor.h"
#include "support/temp_env.h"

namespace {

using namespace mirel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs posted closures one at a time so each can be timed.
class TimedQueue final : public base::MainQueue {
 public:
  // The longest closure in the main thread's own CPU time (the wall time
  // also counts other processes on a loaded machine).
  double longestCpu = 0;
  // CPU time of the calling thread alone, so it has to be read on the thread that runs the
  // closures. Sleeping and waiting do not add to it.
  static double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
  }

  // Pool threads post here while the benchmark thread takes closures out, hence the lock. The work
  // is only stored: running it at once would put it on the poster's thread and outside the timing.
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
  }
  // Timers are accepted but do not fire: the callback is dropped and each caller gets the same id.
  // Work that depends on a timer does not run in this benchmark.
  TimerId scheduleTimer(std::chrono::milliseconds, bool, std::function<void()>) override { return 1; }
  void cancelTimer(TimerId) override {}
  Clock::time_point now() const override { return Clock::now(); }
  bool isMainThread() const override { return true; }
  // Each closure's time in milliseconds, while `done` is false.
  std::vector<double> runUntil(const std::function<bool()>& done) {
    // done is asked before each closure, on the same thread that runs them. Closures still queued
    // when it turns true stay there for the next call.
    std::vector<double> times;
    while (!done()) {
      std::function<void()> work;
      {
        // The lock covers only the removal. The closure runs without it, because one that posts
        // further work would otherwise deadlock on this mutex.
        std::lock_guard lock(mutex_);
        if (!posted_.empty()) {
          work = std::move(posted_.front());
          posted_.pop_front();
        }
      }
      // An empty function means that nothing was queued. The short sleep leaves the processor to
      // the pool, and the waiting is not recorded as a step.
      if (!work) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      const auto start = Clock::now();
      const double cpuStart = threadCpuMs();
      work();
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      // This maximum is kept across calls, so at the end it covers all iterations.
      longestCpu = std::max(longestCpu, threadCpuMs() - cpuStart);
    }
    return times;
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
};

// Gives the same sentence at once whatever the audio, so transcription adds next to nothing and
// the steps on the main queue remain to be measured.
class InstantEngine final : public transcription::TranscriptionEngine {
 public:
  void ensureModelLoaded(std::stop_token) override {}
  void unloadModel() override {}
  std::string transcribe(std::span<const float>) override { return "and that is all for today"; }
  void setLanguage(const std::string&) override {}
  void setPartialResultCallback(PartialResultCallback) override {}
};

// The benchmark fills result before the run; diarize ignores its audio and returns a copy each
// time.
class InstantDiarization final : public speakers::SpeakerDiarizationService {
 public:
  speakers::DiarizationResult result;
  void prepareModels() override {}
  void prepareRealtimeSession() override {}
  std::optional<common::SpeakerId> diarizeRealtimeChunk(std::span<const float>, double) override { return {}; }
  speakers::DiarizationResult diarize(std::span<const float>) override { return result; }
};

class InstantLanguageModel final : public transcription::MetadataGenerator {
 public:
  bool checkAvailability() override { return true; }
  Answers generateAll(const std::string&, common::Constants::SummaryDetailLevel,
                      const std::optional<std::string>&) override {
    return {"Quarterly planning", std::string(4000, 's'), {"planning", "budget"}, {{"Speaker 1", "positive"}}};
  }
};

void BM_ThreeHourSessionMainThreadSteps(benchmark::State& state) {
  test::IsolatedHome home;
  base::SettingsStore settings{std::nullopt};
  settings.setBool(common::keys::llmEnabled, true);
  base::EventBus bus;
  TimedQueue queue;
  // Declared after the queue, so the pool is destroyed first and its threads have no chance to
  // post to a queue that is already gone.
  base::TaskPool pool(2);
  session::SessionStore::Dependencies storeDeps;
  const fs::path folder = home.dataHome() / "Mirel" / "sessions";
  storeDeps.sessionsDirectory = [folder] { return std::optional<fs::path>(folder); };
  storeDeps.bus = &bus;
  session::SessionStore store(storeDeps);
  speakers::VoiceProfileStore profiles(home.dataHome() / "Mirel" / "voice_profiles");
  std::mt19937 rng(5);
  std::normal_distribution<float> gauss;
  // Four stored voices against six speakers below, drawn independently from the same distribution,
  // so matching has several candidates to compare for each speaker.
  for (int p = 0; p < 4; ++p) {
    std::vector<float> embedding(256);
    for (auto& v : embedding) v = gauss(rng);
    profiles.createProfile("Voice " + std::to_string(p), embedding, std::nullopt, 5.0);
  }

  auto diarization = std::make_shared<InstantDiarization>();
  constexpr double kSeconds = 3 * 3600.0;
  for (int i = 0; i < 5000; ++i) {
    // Turns are 10,800 / 5,000 = 2.16 s long and follow each other without gaps, while the six
    // speakers rotate: turn 7 starts at 15.12 s and belongs to speaker 1. A five-second transcript
    // segment is longer than two turns, so each one overlaps several speakers.
    const double start = kSeconds * i / 5000.0;
    diarization->result.segments.push_back({i % 6, start, start + kSeconds / 5000.0});
  }
  for (int s = 0; s < 6; ++s) {
    std::vector<float> embedding(256);
    for (auto& v : embedding) v = gauss(rng);
    // One embedding for each speaker id used in the turns, 0 to 5.
    diarization->result.embeddings[s] = embedding;
  }
  InstantLanguageModel languageModel;
  speakers::BackgroundPostProcessor::Dependencies deps;
  // The dependencies are bare pointers to locals declared earlier in this function, so those
  // outlive the processor variable.
  deps.mainQueue = &queue;
  deps.taskPool = &pool;
  deps.settings = &settings;
  deps.bus = &bus;
  deps.store = &store;
  deps.diarization = diarization;
  deps.voiceProfiles = &profiles;
  deps.languageModel = &languageModel;
  deps.print = [](std::string_view) {};
  auto processor = speakers::BackgroundPostProcessor::create(deps);
  auto engine = std::make_shared<InstantEngine>();
  // One second of silence is enough, because the diarization above ignores the samples. The buffer
  // is shared and const, so all jobs can use it without copying it.
  const auto audio = std::make_shared<const std::vector<float>>(16'000, 0.0f);

  double longest = 0;
  double steps = 0;
  double over = 0;
  for (auto _ : state) {
    // Creating and filling the session is preparation and stays out of the timing. Each iteration
    // needs a new one, because the run changes the session it works on.
    state.PauseTiming();
    auto session = store.createSession(std::string("Three hours"), session::AudioSource::microphone);
    store.stopRecording(session.id);
    std::vector<session::TranscriptSegment> segments;
    for (int i = 0; i < 2160; ++i) {
      segments.push_back({base::Uuid::random(), std::chrono::system_clock::now(), 5.0 * i, 5.0 * i + 5.0,
                          "we went through the numbers for the quarter and agreed on the next steps",
                          0.9f, std::nullopt});
    }
    store.replaceSegments(session.id, std::move(segments));
    state.ResumeTiming();

    speakers::SessionPostProcessor::Job job;
    job.sessionId = session.id;
    // 48,000 samples are three seconds at 16 kHz, which agrees with a tail that starts three
    // seconds before the end, at 10,797 s.
    job.tail = std::vector<float>(48'000, 0.1f);
    job.diarizationAudio = audio;
    job.engine = engine;
    job.tailStartTime = kSeconds - 3.0;
    processor->process(std::move(job));
    bool idle = false;
    // The callback holds a reference to idle. That is valid because runUntil does not return, and
    // this scope does not end, before idle is true.
    processor->whenIdle([&] { idle = true; });
    // The whole queue run takes place while the range is evaluated, so the bookkeeping in the body
    // falls between no two closures and does not disturb their times.
    for (double t : queue.runUntil([&] { return idle; })) {
      longest = std::max(longest, t);
      steps += 1;
      if (t > 20.0) over += 1;
    }

    state.PauseTiming();
    // Removes the session again, so later iterations do not work with a store that keeps growing.
    store.deleteSession(session.id);
    state.ResumeTiming();
  }
  state.counters["longest_main_step_ms"] = longest;
  // Steps are averaged over the iterations, whereas the longest step is the maximum of them all.
  state.counters["main_steps_per_run"] = steps / double(state.iterations());
  state.counters["steps_over_20ms_per_run"] = over / double(state.iterations());
  // A maximum of its own: it may come from a different closure than the longest wall time.
  state.counters["longest_main_step_cpu_ms"] = queue.longestCpu;
  state.counters["target_ms"] = 20;
}
// Much of the run happens on pool threads, so wall time is reported instead of the benchmark
// thread's CPU time.
BENCHMARK(BM_ThreeHourSessionMainThreadSteps)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// For comparison: one store write of the same session (encode, compress,
// atomic write), which every state change and every result costs.
void BM_ThreeHourSessionStoreWrite(benchmark::State& state) {
  test::IsolatedHome home;
  base::EventBus bus;
  session::SessionStore::Dependencies storeDeps;
  const fs::path folder = home.dataHome() / "Mirel" / "sessions";
  storeDeps.sessionsDirectory = [folder] { return std::optional<fs::path>(folder); };
  storeDeps.bus = &bus;
  session::SessionStore store(storeDeps);
  auto session = store.createSession(std::string("Three hours"), session::AudioSource::microphone);
  std::vector<session::TranscriptSegment> segments;
  for (int i = 0; i < 2160; ++i) {
    segments.push_back({base::Uuid::random(), std::chrono::system_clock::now(), 5.0 * i, 5.0 * i + 5.0,
                        "we went through the numbers for the quarter and agreed on the next steps", 0.9f,
                        std::nullopt});
  }
  store.replaceSegments(session.id, std::move(segments));
  bool flip = false;
  for (auto _ : state) {
    // Alternating the text makes every update differ from the one before, so each iteration has a
    // real change to store.
    flip = !flip;
    store.updateProcessingState(session.id, session::Session::ProcessingState::processing,
                                flip ? "Speaker Detection..." : "Finalizing...");
  }
}
BENCHMARK(BM_ThreeHourSessionStoreWrite)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
