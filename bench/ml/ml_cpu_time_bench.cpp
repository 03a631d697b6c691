// CPU time beside wall time for the two kinds of work the kernel pool runs:
// a chat decode (many small kernels back to back, on the converted real
// SmolLM2-135M) and a Whisper window (tiny.en with its real weights, one
// 30-s window of espeak-ng speech, and one 5-s chunk as recording cuts it).
// "cores busy" is CPU seconds over wall seconds: a pool whose idle workers
// spin shows more cores busy than the work keeps running.
// The decode runs twice, interleaved: with the quantisation scales and
// biases as the checkpoint stores them (float16), as the app loads them, and
// widened to float32 (as they were once loaded), each with the bytes a token
// reads and the share of the read-bandwidth bound (bytes a second over what
// the same threads read from memory) it reaches.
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

#include <filesystem>

#include "lm/decoder.h"
#include "lm/language_model.h"
#include "ml/cpu/kernel_pool.h"
#include "ml/quantization.h"
#include "read_bandwidth.h"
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

// The model's quantisation scales and biases widened to float32, as the
// loader once stored them.
void widenScales(mirel::lm::CausalLM& model) {
  auto widen = [](mirel::ml::Module& m) {
    auto* layer = dynamic_cast<mirel::ml::Quantizable*>(&m);
    if (layer == nullptr || !layer->isQuantized()) return;
    for (auto& [name, slot] : m.parameters())
      if ((name == "scales" || name == "biases") && slot->dtype() != mx::float32) {
        *slot = mx::astype(*slot, mx::float32);
        mx::eval(*slot);
      }
  };
  model.forEachModule([&](const std::string&, mirel::ml::Module& m) { widen(m); });
  for (auto& layer : model.model.layers) {
    if (layer->self_attn.qkv) widen(*layer->self_attn.qkv);
    if (layer->mlp.gate_up) widen(*layer->mlp.gate_up);
  }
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
  auto wideLm = mirel::lm::LanguageModel::load(MIREL_REAL_SMOLLM_DIR);
  widenScales(const_cast<mirel::lm::CausalLM&>(wideLm->model()));
  const double checkpointBytes =
      static_cast<double>(std::filesystem::file_size(std::filesystem::path(MIREL_REAL_SMOLLM_DIR) / "model.safetensors"));
  auto whisper = mirel::whisper::Pipeline::load(mirel::test::realTinyEnglishWhisper());
  const auto window = speech(30.0);
  const std::vector<float> chunk(window.begin(), window.begin() + 5 * mirel::test::kSpeechRate);
  const auto options = mirel::transcription::WhisperService::decodingOptions("en");

  for (int n : threads) {
    mirel::ml::cpu::setKernelThreads(n);
    if (only != "whisper") {
      // Bytes a second the same threads read from memory: the bound a
      // decode, which reads every weight once a token, is held against.
      const double bandwidth = mirel::bench::readBandwidth(n);
      mirel::ml::cpu::setKernelThreads(n);
      struct Variant {
        const char* name;
        const mirel::lm::CausalLM* model;
        std::unique_ptr<mirel::lm::Decoder> decoder;
        Cost best{1e9, 1e9};
      };
      Variant variants[] = {{"decode, stored scales", &lm->model(), nullptr},
                            {"decode, float32 scales", &wideLm->model(), nullptr}};
      for (auto& v : variants) v.decoder = std::make_unique<mirel::lm::Decoder>(*v.model);
      // Interleaved, the order swapped each run, the lowest of the runs kept:
      // on a shared machine a run can lose its cores.
      for (int run = 0; run <= runs; ++run)
        for (int i = 0; i < 2; ++i) {
          Variant& v = variants[(run + i) % 2];
          auto caches = v.model->makeCaches();
          int last = 1;
          const Cost c = measure([&] {
            for (int t = 0; t < tokens; ++t) {
              const auto logits = v.decoder->step(last, caches);
              last = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
            }
          });
          if (run > 0 && c.wall < v.best.wall) v.best = c;  // run 0 warms up
        }
      for (auto& v : variants) {
        print(v.name, n, v.best, tokens, "token");
        const double bytes = static_cast<double>(v.decoder->weightBytesPerStep());
        const double perSecond = tokens / v.best.wall;
        std::printf("%-22s threads=%d  %.2f MB a token (checkpoint %.2f MB)  %.1f tok/s  bound %.1f tok/s at %.1f GB/s:"
                    "  %.2f of it\n",
                    "", n, bytes / 1e6, checkpointBytes / 1e6, perSecond, bandwidth / bytes, bandwidth / 1e9,
                    perSecond * bytes / bandwidth);
      }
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
