// CPU time beside wall time for the two kinds of work the kernel pool runs:
// a chat decode (many small kernels back to back, on the converted real
// SmolLM2-135M) and a Whisper window (tiny.en with its real weights, one
// 30-s window of espeak-ng speech, and one 5-s chunk as recording cuts it).
// "cores busy" is CPU seconds over wall seconds: a pool whose idle workers
// spin shows more cores busy than the work keeps running.
//
//   ml_cpu_time_bench [--threads=1,4,8] [--tokens=N] [--runs=N] [--only=decode|whisper]
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lm/decoder.h"
#include "lm/language_model.h"
#include "ml/cpu/kernel_pool.h"
#include "ml/runtime.h"
#include "mlx/ops.h"
#include "mlx/transforms.h"
#include "support/spoken_audio.h"
#include "transcription/whisper_service.h"
#include "whisper/pipeline.h"

namespace {

namespace mx = mlx::core;
using Clock = std::chrono::steady_clock;

double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double loadAverage() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

struct Cost {
  double wall = 0, cpu = 0;
};

template <class F>
Cost measure(F&& f) {
  const auto start = Clock::now();
  const double cpu = processCpuSeconds();
  f();
  return {std::chrono::duration<double>(Clock::now() - start).count(), processCpuSeconds() - cpu};
}

void print(const char* what, int threads, const Cost& c, double per, const char* unit) {
  std::printf("%-22s threads=%d  wall %8.3f ms/%s  cpu %8.3f ms/%s  cores busy %.2f  (load %.1f)\n", what, threads,
              1e3 * c.wall / per, unit, 1e3 * c.cpu / per, unit, c.cpu / c.wall, loadAverage());
}

// Speech of about `seconds`: sentences one after another.
std::vector<float> speech(double seconds) {
  static const char* sentences[] = {
      "Please send the meeting notes to everyone before lunch.",
      "We should finish the quarterly report by Friday afternoon.",
      "Turn left at the next corner and walk two blocks.",
      "Can you hear me clearly on this call?",
      "The quick brown fox jumps over the lazy dog.",
  };
  std::vector<float> out;
  for (int i = 0; out.size() < seconds * mirel::test::kSpeechRate; ++i) {
    const auto s = mirel::test::speak(sentences[i % 5]);
    out.insert(out.end(), s.begin(), s.end());
  }
  out.resize(static_cast<std::size_t>(seconds * mirel::test::kSpeechRate));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> threads{mirel::ml::cpu::physicalCores()};
  int tokens = 128, runs = 3;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--tokens=", 0) == 0) {
      tokens = std::atoi(a.c_str() + 9);
    } else if (a.rfind("--runs=", 0) == 0) {
      runs = std::max(1, std::atoi(a.c_str() + 7));
    } else if (a.rfind("--only=", 0) == 0) {
      only = a.substr(7);
    } else if (a.rfind("--threads=", 0) == 0) {
      threads.clear();
      std::stringstream list(a.substr(10));
      for (std::string t; std::getline(list, t, ',');) threads.push_back(std::atoi(t.c_str()));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  mirel::ml::useCpuDevice();

  auto lm = mirel::lm::LanguageModel::load(MIREL_REAL_SMOLLM_DIR);
  auto whisper = mirel::whisper::Pipeline::load(mirel::test::realTinyEnglishWhisper());
  const auto window = speech(30.0);
  const std::vector<float> chunk(window.begin(), window.begin() + 5 * mirel::test::kSpeechRate);
  const auto options = mirel::transcription::WhisperService::decodingOptions("en");

  for (int n : threads) {
    mirel::ml::cpu::setKernelThreads(n);
    if (only != "whisper") {
    const auto& model = lm->model();
    mirel::lm::Decoder decoder(model);
    // The lowest of the runs: on a shared machine a run can lose its cores.
    Cost best{1e9, 1e9};
    for (int run = 0; run <= runs; ++run) {
      auto caches = model.makeCaches();
      int last = 1;
      const Cost c = measure([&] {
        for (int i = 0; i < tokens; ++i) {
          const auto logits = decoder.step(last, caches);
          last = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        }
      });
      if (run > 0 && c.cpu < best.cpu) best = c;  // run 0 warms up
    }
    print("decode (SmolLM2-135M)", n, best, tokens, "token");
    }
    if (only == "decode") continue;

    for (const auto* samples : {&window, &chunk}) {
      Cost w{1e9, 1e9};
      for (int run = 0; run <= runs; ++run) {
        const Cost c = measure([&] { whisper->transcribe(*samples, options); });
        if (run > 0 && c.cpu < w.cpu) w = c;
      }
      print(samples == &window ? "whisper 30-s window" : "whisper 5-s chunk", n, w, 1, "call ");
    }
  }
  return 0;
}
