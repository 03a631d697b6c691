/*
 * Guards the built-in prompt texts and the lookups over them. The texts are first checked byte for
 * byte by length and digest, then for their form: ASCII apart from the em dash, one transcript
 * placeholder in user prompts, none in system prompts. The known-default sets are checked for
 * size, exact membership and concurrent use, and builtInPrompt is checked for the text it picks by
 * request, role and level. The tests share only read-only data, so they need no particular order.
 */
#include "common/prompts.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/hashing.h"

namespace mirel::common {
namespace {

using Constants::SummaryDetailLevel;
using Set = std::unordered_set<std::string>;

// One prompt with its expected fingerprint. The length is in bytes, so an em dash counts as three,
// and the digest is compared as hex text, so letter case matters. The name only labels failures.
struct Text {
  const char* name;
  std::string_view text;
  std::size_t length;
  const char* sha256;
};

// Lengths and digests of the texts as published; any edit to a prompt,
// down to one blank or line feed, shows up here.
const std::vector<Text>& allTexts() {
  // Built once, on the first call, and handed out by reference. The rows view the prompt constants
  // and copy no text, so the constants must outlive this table.
  static const std::vector<Text> texts = {
      {"defaultTitleSystemPrompt", defaultTitleSystemPrompt, 206,
       "737ae15e455f7689e815660bbbd2c17747fb3af4369631c6da5f548d495eaa40"},
      {"defaultTitleUserPrompt", defaultTitleUserPrompt, 247,
       "c7b4d16de3fd81f0816cf4cf1f7e029bcfa8771bc14055f6cd5e1dd19af0e68b"},
      {"defaultTagsSystemPrompt", defaultTagsSystemPrompt, 245,
       "de9cd5ea02bcb8e647f076bc3e97d05ba3ca43dfd6fc52a76de1ab5f7811aed0"},
      {"defaultTagsUserPrompt", defaultTagsUserPrompt, 382,
       "9ddaf7470bd34e58d59224164e07fd9a3fb02b6c474937341e6b43ef1428319a"},
      {"defaultSentimentSystemPrompt", defaultSentimentSystemPrompt, 189,
       "ab3ac23ceb54af8b92bce8b4139f0884a226a0164bb5a6847549c83d285a1558"},
      {"defaultSentimentUserPrompt", defaultSentimentUserPrompt, 598,
       "c4fdaf5487f7972d1cd7b7f5f22e06664a77bf8d1873d983a9ad49217d478833"},
      {"defaultCombinedSystemPromptBasic", defaultCombinedSystemPromptBasic, 194,
       "e51aa86f1ccd5be2f65eecd210796909c54e6a9e4f6dce4cc7ce3b7a117f173e"},
      {"defaultCombinedSystemPromptDetailed", defaultCombinedSystemPromptDetailed, 240,
       "3c2387cf6b57861edb2567ff21189947d1983d04cc073925e077721003ccf2ef"},
      {"defaultCombinedUserPromptBasic", defaultCombinedUserPromptBasic, 1933,
       "245e9052d273a6c5ba357da2396971753098be240a44abb17db63426e3f594bf"},
      {"defaultCombinedUserPromptDetailed", defaultCombinedUserPromptDetailed, 3119,
       "597b40ec5cd0321086c3a4764c3a85bf486f26581827dac116136ff0734c3fad"},
      {"legacyCombinedUserPromptBasicNoSentiment", legacyCombinedUserPromptBasicNoSentiment, 1560,
       "22606e3fe31b93aa1c130e090aefb8d11223834e0eaaba1da2e4cc25241f3fb6"},
      {"legacyCombinedUserPromptDetailedNoSentiment", legacyCombinedUserPromptDetailedNoSentiment, 2728,
       "8e32c44a61de516394f1298be985161a973cc5c135084b5e7a7632913dfa3c0d"},
      {"legacyCombinedUserPromptConcise", legacyCombinedUserPromptConcise, 1095,
       "fda51208737f76ae4a6c44df1baea349068526f93b1f46b7a09a9c42cb8bb563"},
      {"defaultSummarySystemPromptBasic", defaultSummarySystemPromptBasic, 240,
       "a520817e3b66f5e77e017bdd7cf8a322d09a02d5f143623573c7d0a74c4d5104"},
      {"defaultSummarySystemPromptDetailed", defaultSummarySystemPromptDetailed, 273,
       "7f0ce9cb5809b317f8d9fbcdf64ff963f5cdf20ed2ab3d0296a8180b9e6008de"},
      {"legacySummarySystemPromptConcise", legacySummarySystemPromptConcise, 202,
       "14d3305c99286947f0527908d05455eb8673edee4af974663ca020ca171ed523"},
      {"defaultSummaryUserPromptBasic", defaultSummaryUserPromptBasic, 855,
       "56c1683da828ba5ed8496d9c14e9d43a62b570265d0c5555e6be2639b8fa2060"},
      {"defaultSummaryUserPromptDetailed", defaultSummaryUserPromptDetailed, 1227,
       "5df018ff13200cbfa0f9bab9d8a122fc23c323dd0447c79f030d740382157127"},
      {"legacySummaryUserPromptConcise", legacySummaryUserPromptConcise, 587,
       "a76f6a00db9f321c4ed44b98723404e40e38bbdcdafe5518a20d0c652bc93f5c"},
  };
  return texts;
}

TEST(PromptTexts, ExactBytes) {
  // Fourteen current texts and five earlier ones.
  ASSERT_EQ(allTexts().size(), 19u);
  // These checks do not stop at the first failure, so one run lists every changed text. A length
  // that still matches beside a digest that differs points to a replacement of equal size.
  for (const auto& t : allTexts()) {
    EXPECT_EQ(t.text.size(), t.length) << t.name;
    EXPECT_EQ(base::sha256Hex(t.text), t.sha256) << t.name;
  }
}

TEST(PromptTexts, Shape) {
  // The UTF-8 bytes of U+2014, written as escapes so that the match does not depend on the
  // encoding of string literals.
  const std::string emDash = "\xE2\x80\x94";
  for (const auto& t : allTexts()) {
    SCOPED_TRACE(t.name);
    EXPECT_FALSE(t.text.ends_with('\n'));
    EXPECT_EQ(t.text.find('\r'), std::string_view::npos);
    // Only the em dash leaves ASCII.
    std::string rest(t.text);
    // The search resumes at the replaced spot. Three bytes have become one "-", which cannot begin
    // another em dash, so the loop moves forward and ends once none are left.
    for (auto at = rest.find(emDash); at != std::string::npos; at = rest.find(emDash, at)) {
      rest.replace(at, emDash.size(), "-");
    }
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
    // pass this comparison unnoticed.
    for (unsigned char c : rest) EXPECT_LT(c, 0x80);
  }
}

TEST(PromptTexts, UserPromptsEndWithTheTranscriptPlaceholder) {
  const std::string_view userPrompts[] = {
      defaultTitleUserPrompt,                   defaultTagsUserPrompt,
      defaultSentimentUserPrompt,               defaultCombinedUserPromptBasic,           defaultCombinedUserPromptDetailed,
      legacyCombinedUserPromptBasicNoSentiment, legacyCombinedUserPromptDetailedNoSentiment,
      legacyCombinedUserPromptConcise,          defaultSummaryUserPromptBasic,
      defaultSummaryUserPromptDetailed,         legacySummaryUserPromptConcise};
  for (auto text : userPrompts) {
    EXPECT_TRUE(text.ends_with("\n\nTranscript:\n{transcript}")) << text.substr(0, 40);
    // The first and last occurrence coincide only if there is a single one. With no occurrence
    // both would be npos and equal too, which the ends_with check above rules out.
    EXPECT_EQ(text.find("{transcript}"), text.rfind("{transcript}"));
  }
  const std::string_view systemPrompts[] = {
      defaultTitleSystemPrompt, defaultTagsSystemPrompt, defaultSentimentSystemPrompt,
      defaultCombinedSystemPromptBasic, defaultCombinedSystemPromptDetailed,
      defaultSummarySystemPromptBasic, defaultSummarySystemPromptDetailed,
      legacySummarySystemPromptConcise};
  // A system prompt may hold no opening brace at all, which excludes any placeholder of the
  // {transcript} form.
  for (auto text : systemPrompts) EXPECT_EQ(text.find('{'), std::string_view::npos);
}

TEST(PromptTexts, JsonExamplesKeepEscapedLineBreaks) {
  // "\n" inside the example is a JSON escape the model must copy, not a break.
  EXPECT_NE(defaultCombinedUserPromptBasic.find(R"(mobile-first approach\n- Revenue)"),
            std::string_view::npos);
  EXPECT_NE(defaultCombinedUserPromptDetailed.find(R"(Key Discussion Points:\n- Q3)"),
            std::string_view::npos);
}

TEST(PromptTexts, CombinedUserPromptsAskForTheValidLabels) {
  for (auto text : {defaultCombinedUserPromptBasic, defaultCombinedUserPromptDetailed}) {
    for (const auto& label : Constants::validSentimentLabels()) {
      // The label is searched together with its quotes, so the bare word in running text is not
      // enough.
      EXPECT_NE(text.find("\"" + label + "\""), std::string_view::npos) << label;
    }
  }
  EXPECT_EQ(legacyCombinedUserPromptBasicNoSentiment.find("sentiment"), std::string_view::npos);
}

// A set drops duplicates, so these sizes also show that the texts in it are distinct. The four
// prompt sets hold 5 + 2 + 3 + 3 = 13 texts; the other six of the nineteen are the title, tags and
// sentiment prompts.
TEST(KnownPromptSets, Sizes) {
  EXPECT_EQ(Constants::knownDefaultCombinedUserPrompts().size(), 5u);
  EXPECT_EQ(Constants::knownDefaultCombinedSystemPrompts().size(), 2u);
  EXPECT_EQ(Constants::knownDefaultSummaryUserPrompts().size(), 3u);
  EXPECT_EQ(Constants::knownDefaultSummarySystemPrompts().size(), 3u);
  EXPECT_EQ(Constants::validSentimentLabels().size(), 4u);
}

// Each text belongs to exactly its own set; a near copy belongs to none.
TEST(KnownPromptSets, EachTextInItsOwnSetOnly) {
  // The addresses serve as identities below, so the accessors must return references to lasting
  // sets, not temporaries.
  const Set* combinedUser = &Constants::knownDefaultCombinedUserPrompts();
  const Set* combinedSystem = &Constants::knownDefaultCombinedSystemPrompts();
  const Set* summaryUser = &Constants::knownDefaultSummaryUserPrompts();
  const Set* summarySystem = &Constants::knownDefaultSummarySystemPrompts();
  const Set* sets[] = {combinedUser, combinedSystem, summaryUser, summarySystem};

  // The title, tags and sentiment texts have no known-default set: their
  // settings are used whenever they hold a value.
  const std::pair<std::string_view, const Set*> owners[] = {
      {defaultTitleSystemPrompt, nullptr},
      {defaultTitleUserPrompt, nullptr},
      {defaultTagsSystemPrompt, nullptr},
      {defaultTagsUserPrompt, nullptr},
      {defaultSentimentSystemPrompt, nullptr},
      {defaultSentimentUserPrompt, nullptr},
      {defaultCombinedSystemPromptBasic, combinedSystem},
      {defaultCombinedSystemPromptDetailed, combinedSystem},
      {defaultCombinedUserPromptBasic, combinedUser},
      {defaultCombinedUserPromptDetailed, combinedUser},
      {legacyCombinedUserPromptBasicNoSentiment, combinedUser},
      {legacyCombinedUserPromptDetailedNoSentiment, combinedUser},
      {legacyCombinedUserPromptConcise, combinedUser},
      {defaultSummarySystemPromptBasic, summarySystem},
      {defaultSummarySystemPromptDetailed, summarySystem},
      {legacySummarySystemPromptConcise, summarySystem},
      {defaultSummaryUserPromptBasic, summaryUser},
      {defaultSummaryUserPromptDetailed, summaryUser},
      {legacySummaryUserPromptConcise, summaryUser},
  };
  for (const auto& [text, owner] : owners) {
    // The sets are keyed by std::string, so the view is turned into one before the lookup.
    const std::string exact(text);
    for (const Set* set : sets) {
      // Membership must agree with ownership for each of the four sets. For a text whose owner is
      // nullptr the right side is false each time, so no set may contain it.
      EXPECT_EQ(set->contains(exact), set == owner) << text.substr(0, 60);
      // Three near copies: a line feed added, the last byte cut off, a blank put in front. The
      // lookup is exact and trims nothing, so a text edited even this little no longer counts as a
      // known default.
      EXPECT_FALSE(set->contains(exact + "\n"));
      EXPECT_FALSE(set->contains(exact.substr(0, exact.size() - 1)));
      EXPECT_FALSE(set->contains(" " + exact));
    }
  }
  // An empty text is not a known default either.
  for (const Set* set : sets) EXPECT_FALSE(set->contains(""));
}

TEST(SentimentLabels, LowerCaseOnly) {
  const auto& labels = Constants::validSentimentLabels();
  for (const char* label : {"positive", "negative", "neutral", "mixed"}) {
    EXPECT_TRUE(labels.contains(label)) << label;
  }
  // Membership is an exact comparison: another letter case or a trailing blank is enough to miss.
  for (const char* label : {"Positive", "NEUTRAL", "", "overall", "positive "}) {
    EXPECT_FALSE(labels.contains(label)) << label;
  }
}

// Covers the two kinds of request. Combined analysis and summary depend on the level, giving 2
// requests x 2 roles x 2 levels = 8 rows; title, tags and sentiment must ignore it.
TEST(BuiltInPrompt, ByRequestRoleAndLevel) {
  struct Case {
    PromptRequest request;
    PromptRole role;
    SummaryDetailLevel level;
    std::string_view expected;
  };
  const Case cases[] = {
      {PromptRequest::combinedAnalysis, PromptRole::system, SummaryDetailLevel::basic,
       defaultCombinedSystemPromptBasic},
      {PromptRequest::combinedAnalysis, PromptRole::system, SummaryDetailLevel::detailed,
       defaultCombinedSystemPromptDetailed},
      {PromptRequest::combinedAnalysis, PromptRole::user, SummaryDetailLevel::basic,
       defaultCombinedUserPromptBasic},
      {PromptRequest::combinedAnalysis, PromptRole::user, SummaryDetailLevel::detailed,
       defaultCombinedUserPromptDetailed},
      {PromptRequest::summary, PromptRole::system, SummaryDetailLevel::basic,
       defaultSummarySystemPromptBasic},
      {PromptRequest::summary, PromptRole::system, SummaryDetailLevel::detailed,
       defaultSummarySystemPromptDetailed},
      {PromptRequest::summary, PromptRole::user, SummaryDetailLevel::basic,
       defaultSummaryUserPromptBasic},
      {PromptRequest::summary, PromptRole::user, SummaryDetailLevel::detailed,
       defaultSummaryUserPromptDetailed},
  };
  // In the inner pair the system prompt comes first and the user prompt second.
  const std::pair<PromptRequest, std::pair<std::string_view, std::string_view>> singlePairs[] = {
      {PromptRequest::title, {defaultTitleSystemPrompt, defaultTitleUserPrompt}},
      {PromptRequest::tags, {defaultTagsSystemPrompt, defaultTagsUserPrompt}},
      {PromptRequest::sentiment, {defaultSentimentSystemPrompt, defaultSentimentUserPrompt}},
  };
  // One pair each, whatever the level.
  for (const auto& [request, pair] : singlePairs) {
    for (auto level : Constants::allSummaryDetailLevels) {
      EXPECT_EQ(builtInPrompt(request, PromptRole::system, level), pair.first);
      EXPECT_EQ(builtInPrompt(request, PromptRole::user, level), pair.second);
    }
  }
  for (const auto& c : cases) {
    // The enums are cast because scoped enums have no stream output of their own. A failure shows
    // three numbers run together: request, role, level.
    EXPECT_EQ(builtInPrompt(c.request, c.role, c.level), c.expected)
        << static_cast<int>(c.request) << static_cast<int>(c.role) << static_cast<int>(c.level);
  }
}

// Eight threads ask for two of the sets at about the same time, and each must see them complete. A
// set published before it was filled could give a smaller sum.
TEST(KnownPromptSets, ConcurrentFirstUseSeesFullSets) {
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the vector never reallocates under them. Each thread writes
  // its own element, which needs no lock.
  std::vector<std::size_t> sizes(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing i; the reference to sizes
    // stays valid because the threads are joined before it goes out of scope.
    threads.emplace_back([&, i] {
      sizes[i] = Constants::knownDefaultCombinedUserPrompts().size() +
                 Constants::knownDefaultSummarySystemPrompts().size();
    });
  }
  // Joining also makes the threads' writes visible here; reading sizes earlier would be a data
  // race.
  for (auto& t : threads) t.join();
  // 5 combined user prompts + 3 summary system prompts = 8; that it equals the number of threads
  // is a coincidence.
  for (auto size : sizes) EXPECT_EQ(size, 8u);
}

}  // namespace
}  // namespace mirel::common
