// The runner over a tiny model loaded by the real runtime.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "llm/local_model_runner.h"
#include "llm/model_pool_error.h"
#include "support/temp_env.h"
#include "support/tiny_lm.h"

namespace mirel::llm {
namespace {

namespace fs = std::filesystem;

// Writes a tiny model to a temporary directory, loads it with the real runtime and runs one chat
// at a time, keeping the result, the streamed pieces and the printed lines for comparison.
class RunnerTest : public ::testing::Test {
 protected:
  void load(test::TinyLmOptions o = test::tinyLlama()) {
    // Starts from an empty directory, so no file of an earlier model is read along with the new
    // one.
    fs::remove_all(dir_.path() / "m");
    test::writeTinyLm(dir_.path() / "m", o);
    model_ = lm::LanguageModel::load(dir_.path() / "m");
  }
  struct Run {
    ChatResult result;
    std::vector<std::string> pieces;
    std::string out;
  };
  Run run(std::int64_t maxTokens, float temperature = 0, std::optional<std::string> tmpl = std::nullopt,
          std::vector<ChatMessage> messages = {{"system", "Be brief."}, {"user", "Say hello"}}) {
    Run r;
    LocalModelRunner runner(model_);
    testing::internal::CaptureStdout();
    try {
      r.result = runner.runChat(messages, temperature, maxTokens, tmpl,
                                [&](std::string_view p) { r.pieces.emplace_back(p); }, {});
    } catch (...) {
      // The capture has to end on this path too: googletest allows one stdout capture at a time,
      // and the template failure test calls run() again after a throw.
      r.out = testing::internal::GetCapturedStdout();
      throw;
    }
    r.out = testing::internal::GetCapturedStdout();
    return r;
  }
  static int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    // Searches on from the next character, so overlapping matches count as well.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  test::TempDir dir_;
  std::shared_ptr<lm::LanguageModel> model_;
};

TEST_F(RunnerTest, MaxTokensCases) {
  load();
  struct Case {
    std::int64_t maxTokens;
    std::size_t pieces;
  };
  // A limit of 0 still produces one token, the same as a limit of 1.
  for (const Case c : {Case{3, 3}, Case{0, 1}, Case{1, 1}}) {
    SCOPED_TRACE(c.maxTokens);
    // Stop ids do not interfere: temperature 0.7 with a fixed seed, a model
    // whose stop ids are out of reach.
    const Run r = run(c.maxTokens, 0.7f);
    EXPECT_EQ(r.pieces.size(), c.pieces);
    EXPECT_EQ(r.result.finishReason, "length");
    EXPECT_EQ(r.result.completionTokens, static_cast<std::int64_t>(c.pieces));
    EXPECT_EQ(occurrences(r.out, "[ModelRunner] Max tokens reached\n"), 1);
    std::string joined;
    for (auto& p : r.pieces) joined += p;
    EXPECT_EQ(r.result.output, joined);
    EXPECT_GT(r.result.promptTokens, 10);
    EXPECT_NE(r.out.find("[ModelRunner] Set up generation parameters: temp=0.7, topP=0.9\n"), std::string::npos);
  }
}

// Generates greedily once to learn the answer, turns one of its tokens into the stop id, and
// expects the same greedy run to end right there. The prompt must match the default messages of
// run() with thinking off, or the two answers could differ.
TEST_F(RunnerTest, NaturalStopReportsTheSummarysCount) {
  load(test::tinyQwen2());
  // The greedy answer, then one of its tokens made a stop id.
  const auto prompt = model_->promptTokens(nlohmann::ordered_json::array({{{"role", "system"}, {"content", "Be brief."}},
                                                                          {{"role", "user"}, {"content", "Say hello"}}}),
                                           std::nullopt, {{"enable_thinking", false}});
  lm::SamplingOptions s;
  s.temperature = 0;
  lm::Generation probe(*model_, prompt, s);
  while (probe.generated().size() < 16 && probe.next()) {
  }
  const auto& g = probe.generated();
  ASSERT_GE(g.size(), 2u);
  // Finds the first token after index 0 that has not occurred before it. With tokens 5, 5, 7,
  // index 1 repeats index 0, so k becomes 2. A repeated token would stop the run at its earlier
  // place and give a smaller count than k.
  std::size_t k = 1;
  while (k < g.size() && std::find(g.begin(), g.begin() + static_cast<long>(k), g[k]) != g.begin() + static_cast<long>(k)) ++k;
  ASSERT_LT(k, g.size());
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // model is read again. Calling load() instead would delete it.
  std::ofstream(dir_.path() / "m" / "generation_config.json") << nlohmann::json{{"eos_token_id", g[k]}}.dump();
  model_ = lm::LanguageModel::load(dir_.path() / "m");
  const Run r = run(100, 0);
  EXPECT_EQ(r.result.finishReason, "stop");
  // The stop token itself is not counted: stopping at index k leaves k tokens.
  EXPECT_EQ(r.result.completionTokens, static_cast<std::int64_t>(k));
  EXPECT_EQ(occurrences(r.out, "[ModelRunner] Generation info: " + std::to_string(k) + " tokens\n"), 1);
  EXPECT_EQ(r.result.promptTokens, static_cast<std::int64_t>(prompt.size()));
}

TEST_F(RunnerTest, EnableThinkingReachesOnlyTheModelsOwnTemplate) {
  // Prints 40 extra characters only where enable_thinking is defined, which makes the variable
  // visible as a longer prompt. The same text then serves once as the model's own template and
  // once as the custom one.
  const std::string probe = "{% if enable_thinking is defined %}{{ 'x' * 40 }}{% endif %}ok";
  auto o = test::tinyLlama();
  o.chatTemplate = probe;
  load(o);
  const Run own = run(1);
  const Run custom = run(1, 0, probe);
  EXPECT_GT(own.result.promptTokens, custom.result.promptTokens);
  EXPECT_NE(custom.out.find("[ModelRunner] Using custom chat template to prepare input...\n"), std::string::npos);
  EXPECT_NE(own.out.find("[ModelRunner] Preparing input with standard template (enable_thinking=false)...\n"),
            std::string::npos);
}

TEST_F(RunnerTest, TemplateFailuresAreInferenceErrors) {
  load();
  struct Case {
    std::string tmpl;
    std::string message;
  };
  for (const Case& c : {Case{"{{ raise_exception('Roles must alternate') }}", "Inference error: Roles must alternate"},
                        Case{"{% for %}", "Inference error: Template error at line 1"}}) {
    try {
      run(3, 0, c.tmpl);
      FAIL();
    } catch (const ModelPoolError& e) {
      EXPECT_EQ(e.kind(), ModelPoolError::Kind::inferenceError);
      // A search from the back limited to position 0 matches only at the start, so the message may
      // go on with further detail.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace mirel::llm
