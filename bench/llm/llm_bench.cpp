// The answer cleaners and the combined reader on long, hostile answers: a
// model that never closes its reasoning block, capitals without a sentence
// end, braces that never close, a flood of short lines. Target: each within
// 100 ms at 1 MiB, and 2 MiB at most 2.5 times 1 MiB (no quadratic path).
// Run with stdout sent to /dev/null: the readers print their "[LLM]" lines.
//
//   build/default/bench/llm/llm_bench > /dev/null   (results go to stderr)
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstddef>
#include <string>
#include <vector>

#include "llm/answer_cleaner.h"
#include "llm/structured_answer.h"

namespace {

using namespace mirel;

enum Shape { unclosedThink = 0, capitalsNoEnd = 1, unmatchedBraces = 2, shortLines = 3 };

// Whole units only, so both sizes end alike (a cut line would take another
// path through the cleaners).
std::string fill(std::string head, std::string_view unit, std::size_t size) {
  head.reserve(size);
  while (head.size() + unit.size() <= size) head.append(unit);
  return head;
}

// `mib` MiB of each shape.
std::string answer(Shape shape, std::size_t mib) {
  const std::size_t size = mib << 20;
  switch (shape) {
    case unclosedThink:
      // Reasoning that mentions quotes, braces and labels but never closes.
      return fill("<think>\n", "Okay, the user wants a \"title\": maybe {\"summary\": 'x'} Title: so, let me think\n",
                  size);
    case capitalsNoEnd:
      // Every word a capital, no ".", "!" or "?" anywhere; opened block.
      return fill("<think>", " Alpha Beta Gamma Delta Epsilon", size);
    case unmatchedBraces: {
      // 100,000 "{" per MiB that never close, between words.
      std::string text = fill("", "{ word ", size);
      return text;
    }
    case shortLines:
      // 200,000 short lines per MiB.
      return fill("Okay\n", "a, b\n", size);
  }
  return {};
}

const char* shapeName(Shape shape) {
  static const char* names[] = {"unclosed_think", "capitals_no_end", "unmatched_braces", "short_lines"};
  return names[shape];
}

// Each measured call starts with cold caches, so 1 MiB and 2 MiB are compared
// on equal terms (1 MiB and its copies would otherwise sit in cache while
// 2 MiB would not, hiding or faking a quadratic path).
void evictCaches() {
  static std::vector<char> junk(64u << 20);
  for (std::size_t i = 0; i < junk.size(); i += 64) junk[i] = static_cast<char>(junk[i] + 1);
  benchmark::ClobberMemory();
}

template <class F>
void run(benchmark::State& state, F f) {
  const auto shape = static_cast<Shape>(state.range(0));
  const auto mib = static_cast<std::size_t>(state.range(1));
  const std::string text = answer(shape, mib);
  state.SetLabel(std::string(shapeName(shape)) + "/" + std::to_string(mib) + "MiB");
  for (auto _ : state) {
    state.PauseTiming();
    evictCaches();
    state.ResumeTiming();
    benchmark::DoNotOptimize(f(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_CleanTitle(benchmark::State& state) { run(state, [](const std::string& t) { return llm::cleanTitle(t); }); }
void BM_CleanSummary(benchmark::State& state) {
  run(state, [](const std::string& t) { return llm::cleanSummary(t); });
}
void BM_CleanTags(benchmark::State& state) { run(state, [](const std::string& t) { return llm::cleanTags(t); }); }
void BM_ParseCombinedResponse(benchmark::State& state) {
  run(state, [](const std::string& t) { return llm::parseCombinedResponse(t); });
}

void shapes(benchmark::internal::Benchmark* b) {
  for (int shape = 0; shape < 4; ++shape) {
    for (int mib : {1, 2}) b->Args({shape, mib});
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_CleanTitle)->Apply(shapes);
BENCHMARK(BM_CleanSummary)->Apply(shapes);
BENCHMARK(BM_CleanTags)->Apply(shapes);
BENCHMARK(BM_ParseCombinedResponse)->Apply(shapes);

}  // namespace

// glibc hands blocks of a few MiB back to the system and faults them in
// again on the next call, at a rate that differs between 1 and 2 MiB; held
// in the heap, both sizes pay the same per byte and the ratio shows the
// algorithms alone.
int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
