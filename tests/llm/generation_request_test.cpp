// What each generation operation sends, from the settings a user has.
#include "llm/generation_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/prompts.h"
#include "common/settings_keys.h"
#include "support/temp_env.h"

namespace mirel::llm {
namespace {

namespace keys = common::keys;
using common::Constants::SummaryDetailLevel;
using Op = GenerationOperation;

// Each test builds a request straight from a settings store and inspects the result, so nothing is
// sent. The store lives in an isolated home and starts with the registered defaults, which gives
// the settings of a user who has changed nothing. A test then overrides single keys and calls
// buildGenerationRequest again, since each call reads the store afresh.
class GenerationRequestTest : public testing::Test {
 protected:
  GenerationRequestTest() { common::registerDefaultSettings(store); }

  test::IsolatedHome home;
  // Declared after home because its path comes from home, and members are built in the order of
  // declaration.
  base::SettingsStore store{home.configHome() / "Mirel" / "settings.json"};
};

// Numbers the words, so words(3) is "w0 w1 w2", with no space at the end. As each word is distinct
// and the count starts at 0, words(n) is an exact prefix of any longer text, and a dropped or
// shifted word shows.
std::string words(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += (i ? " w" : "w") + std::to_string(i);
  return text;
}

TEST_F(GenerationRequestTest, TranscriptExcerpts) {
  auto title = buildGenerationRequest(Op::title, store, words(12));
  EXPECT_EQ(title.transcriptWords, 12u);
  EXPECT_EQ(title.wordsUsed, 12u);
  // Twelve words are below the title's cap of 500, so the text goes through whole, directly after
  // the label.
  EXPECT_TRUE(title.userPrompt.ends_with("Transcript:\n" + words(12)));

  // Longer than the largest cap, 4,000 words, so each operation in the table has to cut.
  const std::string long5000 = words(5000);
  struct Case {
    Op op;
    std::size_t used;
  };
  for (const auto& c : {Case{Op::title, 500}, Case{Op::summary, 4000}, Case{Op::tags, 1000},
                        Case{Op::sentiment, 2000}, Case{Op::combined, 4000}}) {
    const auto r = buildGenerationRequest(c.op, store, long5000);
    // The count of the whole transcript is kept apart from the count sent: for a title 5,000
    // against 500.
    EXPECT_EQ(r.transcriptWords, 5000u);
    EXPECT_EQ(r.wordsUsed, c.used);
    // Checks the end of the prompt, which proves both that the first words were kept and that
    // nothing follows them.
    EXPECT_TRUE(r.userPrompt.ends_with("Transcript:\n" + words(c.used))) << operationNoun(c.op);
  }

  // Runs of spaces separate once; a line feed stays inside its word.
  const auto spaced = transcriptExcerpt("  alpha\nbeta   gamma\tdelta ", 2);
  // The limit of 2 cuts nothing here: "alpha\nbeta" and "gamma\tdelta" are one word each, and the
  // spaces at either end make no empty words.
  EXPECT_EQ(spaced.totalWords, 2u);
  EXPECT_EQ(spaced.text, "alpha\nbeta gamma\tdelta");

  const auto empty = buildGenerationRequest(Op::combined, store, "");
  EXPECT_EQ(empty.transcriptWords, 0u);
  // An empty transcript still gives a complete prompt; the label simply has nothing after it.
  EXPECT_TRUE(empty.userPrompt.ends_with("\n\nTranscript:\n"));
}

// Without a level argument the stored setting decides, and its default is basic, so the rows with
// nullopt for summary and combined expect the basic texts.
TEST_F(GenerationRequestTest, BuiltInPromptsByOperationAndLevel) {
  struct Case {
    Op op;
    std::optional<SummaryDetailLevel> level;
    std::string_view system, user;
  };
  const Case cases[] = {
      {Op::title, std::nullopt, common::defaultTitleSystemPrompt, common::defaultTitleUserPrompt},
      {Op::tags, std::nullopt, common::defaultTagsSystemPrompt, common::defaultTagsUserPrompt},
      {Op::sentiment, std::nullopt, common::defaultSentimentSystemPrompt, common::defaultSentimentUserPrompt},
      {Op::summary, std::nullopt, common::defaultSummarySystemPromptBasic, common::defaultSummaryUserPromptBasic},
      {Op::summary, SummaryDetailLevel::detailed, common::defaultSummarySystemPromptDetailed,
       common::defaultSummaryUserPromptDetailed},
      {Op::combined, std::nullopt, common::defaultCombinedSystemPromptBasic, common::defaultCombinedUserPromptBasic},
      {Op::combined, SummaryDetailLevel::detailed, common::defaultCombinedSystemPromptDetailed,
       common::defaultCombinedUserPromptDetailed},
  };
  for (const auto& c : cases) {
    const auto r = buildGenerationRequest(c.op, store, "hello there", c.level);
    EXPECT_EQ(r.systemPrompt, c.system) << operationNoun(c.op);
    std::string user(c.user);
    // 12 is the length of "{transcript}". A built-in prompt without the placeholder would make
    // find return npos and replace throw, so the test also fails on a lost placeholder.
    user.replace(user.find("{transcript}"), 12, "hello there");
    EXPECT_EQ(r.userPrompt, user) << operationNoun(c.op);
    // Title, tags and sentiment have no detail level, and their requests must leave it empty.
    EXPECT_EQ(r.level.has_value(), c.op == Op::summary || c.op == Op::combined);
  }
}

TEST_F(GenerationRequestTest, StoredPrompts) {
  // A known built-in text stored for the other level gives way to this level's.
  store.setString(keys::summarySystemPrompt, std::string(common::defaultSummarySystemPromptDetailed));
  EXPECT_EQ(buildGenerationRequest(Op::summary, store, "x", SummaryDetailLevel::basic).systemPrompt,
            common::defaultSummarySystemPromptBasic);
  // An older built-in text counts as known too, so a copy left in the settings does not hold back
  // the current prompt.
  store.setString(keys::combinedUserPrompt, std::string(common::legacyCombinedUserPromptConcise));
  // Compares the opening 60 characters because the request has its placeholder filled in further
  // on, while the constant still holds it.
  EXPECT_EQ(buildGenerationRequest(Op::combined, store, "x", SummaryDetailLevel::detailed).userPrompt.substr(0, 60),
            common::defaultCombinedUserPromptDetailed.substr(0, 60));

  // The user's own text at both levels.
  store.setString(keys::summaryUserPrompt, "Mine: {transcript}");
  for (auto level : common::Constants::allSummaryDetailLevels) {
    EXPECT_EQ(buildGenerationRequest(Op::summary, store, "a b", level).userPrompt, "Mine: a b");
  }

  // Title, tags and sentiment keys are used whenever they hold a value, even empty.
  store.setString(keys::titleUserPrompt, "");
  const auto title = buildGenerationRequest(Op::title, store, "secret words");
  // An empty stored prompt is not replaced by the built-in one, and without a placeholder the
  // transcript does not reach the request at all.
  EXPECT_EQ(title.userPrompt, "");
  store.setString(keys::tagsUserPrompt, "{transcript} / {transcript}");
  // Both placeholders are filled, and with the excerpt rather than the raw text: the double space
  // in "a  b" has become one.
  EXPECT_EQ(buildGenerationRequest(Op::tags, store, "a  b").userPrompt, "a b / a b");
  store.setString(keys::sentimentSystemPrompt, "Judge {transcript}");
  // The placeholder has a meaning in the user prompt alone; in a system prompt it stays as literal
  // text.
  EXPECT_EQ(buildGenerationRequest(Op::sentiment, store, "a").systemPrompt, "Judge {transcript}");
}

// The match is exact: "Detailed" with a capital falls back to basic, as does a missing value.
TEST_F(GenerationRequestTest, DetailLevelFromTheSetting) {
  struct Case {
    std::optional<std::string> stored;
    SummaryDetailLevel level;
  };
  for (const auto& c : {Case{std::nullopt, SummaryDetailLevel::basic}, Case{"detailed", SummaryDetailLevel::detailed},
                        Case{"Detailed", SummaryDetailLevel::basic}, Case{"basic", SummaryDetailLevel::basic}}) {
    if (c.stored) store.setString(keys::summaryDetailLevel, *c.stored);
    else store.remove(keys::summaryDetailLevel);
    EXPECT_EQ(buildGenerationRequest(Op::summary, store, "x").level, c.level) << c.stored.value_or("none");
    EXPECT_EQ(buildGenerationRequest(Op::combined, store, "x").level, c.level);
  }
  store.setString(keys::summaryDetailLevel, "detailed");
  // A level passed by the caller wins over the stored "detailed".
  EXPECT_EQ(buildGenerationRequest(Op::summary, store, "x", SummaryDetailLevel::basic).level, SummaryDetailLevel::basic);
}

TEST_F(GenerationRequestTest, LanguageAndSessionInstructions) {
  // The space at the end belongs to the sentence, as the system prompt is joined on directly.
  const std::string german = "IMPORTANT: You MUST write your entire response in German. ";
  struct Case {
    std::optional<std::string> language;
    std::string prefix;
  };
  // "auto", no value and the unknown code "xx" all leave the prompt without a language sentence.
  for (const auto& c : {Case{"de", german}, Case{"auto", ""}, Case{std::nullopt, ""}, Case{"xx", ""}}) {
    if (c.language) store.setString(keys::summaryLanguage, *c.language);
    else store.remove(keys::summaryLanguage);
    for (Op op : {Op::title, Op::summary, Op::tags, Op::sentiment, Op::combined}) {
      // A single space is passed as the session's instructions to show that they are not trimmed:
      // anything that is not empty counts.
      const auto r = buildGenerationRequest(op, store, "x", std::nullopt, std::string(" "));
      const std::string expectedTail =
          (op == Op::summary || op == Op::combined) ? "\n\nAdditional instructions for this session:\n " : "";
      // The language sentence first, the session's instructions last.
      ASSERT_TRUE(r.systemPrompt.starts_with(c.prefix)) << operationNoun(op);
      // Where no tail is expected, ends_with("") would hold for any text, so the check looks for
      // the full stop that closes the built-in prompts.
      EXPECT_TRUE(r.systemPrompt.ends_with(expectedTail.empty() ? "." : expectedTail)) << operationNoun(op);
      if (op == Op::tags) EXPECT_EQ(r.systemPrompt, c.prefix + std::string(common::defaultTagsSystemPrompt));
      if (op == Op::summary) {
        EXPECT_EQ(r.systemPrompt, c.prefix + std::string(common::defaultSummarySystemPromptBasic) + expectedTail);
      }
    }
  }
  store.remove(keys::summaryLanguage);
  // No instructions and empty instructions must be the same, without even the heading for them.
  for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EXPECT_EQ(buildGenerationRequest(Op::combined, store, "x", std::nullopt, none).systemPrompt,
              common::defaultCombinedSystemPromptBasic);
  }
}

TEST_F(GenerationRequestTest, ModelsTokensAndTimeouts) {
  struct Case {
    const char* model;
    int maxTokens;
  };
  // "qwen3:8b" gets the figure of "qwen3", so a tag after the colon does no harm. "Qwen3" gets
  // 32,768, which is also what the unknown "mystery" gets, so that row does not show whether case
  // matters.
  for (const auto& c : {Case{"qwen3", 32768}, Case{"qwen3:8b", 32768}, Case{"llama3.2", 131072},
                        Case{"llama3.2-1b", 131072}, Case{"deepseek-r1-8b", 65536}, Case{"qwen2.5", 131072},
                        Case{"Qwen3", 32768}, Case{"mystery", 32768}}) {
    EXPECT_EQ(maxTokensForModel(c.model), c.maxTokens) << c.model;
  }
  store.setString(keys::llmModel, "llama3.2");
  EXPECT_EQ(buildGenerationRequest(Op::title, store, "x").model, "llama3.2");

  // Each request asks for what its answer needs, never more than the model allows.
  struct Request {
    Op op;
    double seconds;
    int maxTokens;
  };
  const Request requests[] = {{Op::title, 60, 1024},
                              {Op::summary, 120, 2048},
                              {Op::tags, 60, 1024},
                              {Op::sentiment, 60, 1024},
                              {Op::combined, 180, 3072}};
  for (const auto& r : requests) {
    const GenerationRequest built = buildGenerationRequest(r.op, store, "x");
    EXPECT_EQ(built.timeoutSeconds, r.seconds);
    EXPECT_EQ(built.maxTokens, r.maxTokens);
    EXPECT_EQ(answerTokenLimit(r.op), r.maxTokens);
    // The model's own maximum stays an upper bound: a combined answer asks for 3,072 of the
    // 131,072 that llama3.2 allows.
    EXPECT_LE(built.maxTokens, maxTokensForModel(built.model));
  }
}

TEST_F(GenerationRequestTest, EndpointAndModelByProvider) {
  // The port argument matters for the built-in provider alone; an external server's address comes
  // from the settings.
  EXPECT_EQ(endpoint(store, 28100), "http://127.0.0.1:28100");
  EXPECT_EQ(currentModel(store), "qwen3");

  store.setString(keys::llmProvider, "External");  // not exactly "external"
  EXPECT_EQ(endpoint(store, 4321), "http://127.0.0.1:4321");

  store.setString(keys::llmProvider, "external");
  EXPECT_EQ(endpoint(store, 4321), "http://localhost:11434");
  // No external model is chosen by default, and the built-in "qwen3" must not leak into the
  // external provider.
  EXPECT_EQ(currentModel(store), "");
  struct Case {
    std::string stored, base;
  };
  for (const auto& c : {Case{" http://h:9/ ", "http://h:9"}, Case{"\t\u00a0http://h:9/v1//\u3000", "http://h:9/v1"},
                        Case{"http://h:9/\n", "http://h:9/\n"}, Case{"//", ""}}) {
    store.setString(keys::externalLLMURL, c.stored);
    EXPECT_EQ(endpoint(store, 1), c.base) << c.stored;
  }
  store.setString(keys::externalLLMModel, "llama3.2:latest");
  EXPECT_EQ(currentModel(store), "llama3.2:latest");
  EXPECT_EQ(buildGenerationRequest(Op::tags, store, "x").maxTokens, 1024);

  // Without any registered value: built-in provider, "qwen3".
  base::SettingsStore bare(std::nullopt);
  EXPECT_FALSE(isExternalProvider(bare));
  EXPECT_EQ(currentModel(bare), "qwen3");
  bare.setString(keys::llmProvider, "external");
  // The external address has a fallback of its own, so it does not depend on the registered
  // defaults.
  EXPECT_EQ(endpoint(bare, 1), "http://localhost:11434");
}

}  // namespace
}  // namespace mirel::llm
