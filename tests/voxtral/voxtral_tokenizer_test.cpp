/*
 * Loads tokenizers from small tekken.json files and checks their ids, error texts, decoding and
 * choice of Latin-script tokens. Load tests go through a fixture that writes a file, often with a
 * deliberate defect, and hands back the message of the resulting error. Decoding and script tests
 * share one tokenizer that is built on first use. Throughout, special tokens take the lowest ids
 * and the vocabulary follows, so with the tiny file's 40 special ids the entry of rank r has id 40
 * + r.
 */
#include "voxtral/voxtral_tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "base/base64.h"
#include "base/logging.h"
#include "support/temp_env.h"
#include "support/tiny_voxtral.h"
#include "transcription/transcription_engine_error.h"

namespace mirel::voxtral {
namespace {

using nlohmann::json;
using transcription::TranscriptionEngineError;

// U+FFFD in UTF-8, which decode() puts in place of bytes that form no character.
constexpr const char* kReplacement = "\xEF\xBF\xBD";

class TekkenFile : public ::testing::Test {
 protected:
  std::filesystem::path write(const test::TinyTekkenOptions& options) {
    return write(test::tinyTekken(options));
  }
  // Each call writes to the same path, so a path returned earlier then names the newest contents.
  std::filesystem::path write(const json& doc) {
    const auto file = dir_.path() / "tekken.json";
    test::writeJsonFile(file, doc);
    return file;
  }
  // Takes raw text so that malformed JSON can be written. The temporary stream closes at the end
  // of its statement, so the text is written out before a load opens the file.
  std::filesystem::path writeText(const std::string& text) {
    const auto file = dir_.path() / "tekken.json";
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  // The text after "Failed to load tokenizer: " of a load that must fail.
  static std::string failureOf(const std::filesystem::path& file) {
    try {
      VoxtralTokenizer::load(file);
    } catch (const TranscriptionEngineError& e) {
      EXPECT_EQ(e.kind(), TranscriptionEngineError::Kind::tokenizerLoadFailed);
      // The full text must be the prefix plus message(), so the tables below need to state the
      // message alone.
      EXPECT_EQ(std::string(e.what()), "Failed to load tokenizer: " + e.message());
      return e.message();
    }
    ADD_FAILURE() << "loaded without error";
    return {};
  }
  std::string failureOf(const test::TinyTekkenOptions& options) { return failureOf(write(options)); }

  test::TempDir dir_;
};

const VoxtralTokenizer& tiny() {
  // Loaded on first use and kept for later tests. The folder goes out of scope once load()
  // returns, so the tokenizer must hold everything it needs.
  static const VoxtralTokenizer tok = [] {
    test::TempDir dir;
    test::writeJsonFile(dir.path() / "tekken.json", test::tinyTekken());
    return VoxtralTokenizer::load(dir.path() / "tekken.json");
  }();
  return tok;
}

// The result is a token id with the special ids already counted in: for "A" it is 40 + 65 = 105.
std::int32_t id(std::string_view bytes) { return test::tinyTekkenId(bytes); }

TEST_F(TekkenFile, TinyFileGivesTheIdSpaceAndLogsIt) {
  base::LogCapture logs;
  const auto file = write(test::TinyTekkenOptions{});
  const VoxtralTokenizer tok = VoxtralTokenizer::load(file);
  EXPECT_EQ(tok.numSpecialTokens(), 40);
  EXPECT_EQ(tok.vocabSize(), test::tinyTekkenVocabTokens() + 40);
  EXPECT_EQ(tok.bosTokenId(), 1);
  EXPECT_EQ(tok.eosTokenId(), 2);
  EXPECT_EQ(tok.streamingPadTokenId(), 32);
  EXPECT_EQ(tok.vocabBytes().size(), static_cast<std::size_t>(test::tinyTekkenVocabTokens()));
  EXPECT_EQ(tok.specialTokenStrings().size(), 4u);
  EXPECT_EQ(tok.specialTokenStrings().at(32), "[STREAMING_PAD]");
  // 256 single bytes (ASCII or fragments) plus "é", "€" and "–".
  EXPECT_EQ(tok.latinScriptTokenIds().size(), 259u);

  const auto records = logs.records();
  const std::string loaded = "Tekken tokenizer loaded: vocab=" + std::to_string(test::tinyTekkenVocabTokens()) +
                             ", special=40, BOS=1, EOS=2, STREAMING_PAD=32, latinTokens=259";
  for (const std::string& message : {"Loading Tekken tokenizer from: " + file.string(), loaded}) {
    const auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.message == message; });
    ASSERT_NE(it, records.end()) << message;
    EXPECT_EQ(it->level, base::LogLevel::info);
    EXPECT_EQ(it->category, "VoxtralTokenizer");
    EXPECT_EQ(it->subsystem, "com.mirel.app");
  }
}

TEST_F(TekkenFile, LoadFailuresSayWhatIsWrong) {
  EXPECT_EQ(failureOf(dir_.path() / "missing.json"),
            "Cannot read tekken.json: " + (dir_.path() / "missing.json").string() + ": No such file or directory");
  EXPECT_EQ(failureOf(dir_.path()), "Cannot read tekken.json: " + dir_.path().string() + ": Is a directory");
  EXPECT_EQ(failureOf(writeText("[]")), "Cannot parse tekken.json: the top level must be a JSON object (got [])");
  // Only the prefix is checked; the description of the syntax error that follows is left open.
  EXPECT_EQ(failureOf(writeText("{\"vocab\": [")).rfind("Cannot parse tekken.json: ", 0), 0u);

  struct Case {
    // An edit names a field by its dotted path; a value replaces the field and nullopt removes it.
    std::vector<test::JsonEdit> edits;
    std::string message;
  };
  // Ids are 32-bit, so the two counts together must stay below 2^31. With 2147483608 + 40 the sum
  // is exactly 2^31 and just fails. For the largest 64-bit value the sum itself would overflow, so
  // the limit has to be tested without first adding the two as 64-bit integers.
  const Case cases[] = {
      {{{"config", std::nullopt}}, "Cannot parse tekken.json: config is missing"},
      {{{"vocab", std::nullopt}}, "Cannot parse tekken.json: vocab is missing"},
      {{{"vocab", json::object()}}, "Cannot parse tekken.json: vocab must be an array (got {})"},
      {{{"config.num_vocab_tokens", "9"}}, "Cannot parse tekken.json: config.num_vocab_tokens must be an integer (got \"9\")"},
      {{{"config.num_vocab_tokens", -1}}, "Cannot parse tekken.json: config.num_vocab_tokens must not be negative (got -1)"},
      {{{"config.default_num_special_tokens", -40}},
       "Cannot parse tekken.json: config.default_num_special_tokens must not be negative (got -40)"},
      {{{"config.num_vocab_tokens", 2147483648LL - 40}},
       "Cannot parse tekken.json: config.num_vocab_tokens + config.default_num_special_tokens must be below 2^31 (got "
       "2147483608 + 40)"},
      {{{"config.num_vocab_tokens", 9223372036854775807LL}},
       "Cannot parse tekken.json: config.num_vocab_tokens + config.default_num_special_tokens must be below 2^31 (got "
       "9223372036854775807 + 40)"},
      {{{"special_tokens", json::array({{{"rank", 1}, {"token_str", "<s>"}}, {{"rank", "2"}}})}},
       "Cannot parse tekken.json: special_tokens[1].rank must be an integer (got \"2\")"},
      {{{"special_tokens", json::array({{{"rank", 1}}})}}, "Cannot parse tekken.json: special_tokens[0].token_str is missing"},
  };
  for (const auto& c : cases) {
    test::TinyTekkenOptions options;
    options.edits = c.edits;
    EXPECT_EQ(failureOf(options), c.message);
  }

  test::TinyTekkenOptions badEntry;
  // The tiny file already has entries 0 to 261, so the extra one is reported at index 262.
  badEntry.extraVocabEntries = {json{{"rank", 3.5}, {"token_bytes", "QQ=="}}};
  EXPECT_EQ(failureOf(badEntry), "Cannot parse tekken.json: vocab[262].rank must be a whole number that fits 64 bits (got 3.5)");
  badEntry.extraVocabEntries = {json{{"rank", 3}, {"token_bytes", 65}}};
  EXPECT_EQ(failureOf(badEntry), "Cannot parse tekken.json: vocab[262].token_bytes must be a string (got 65)");
}

TEST_F(TekkenFile, RequiredSpecialTokens) {
  using Specials = std::vector<std::pair<std::int64_t, std::string>>;
  struct Case {
    // Without a value the file brings no table of its own and the built-in one applies.
    std::optional<Specials> specials;
    std::int64_t numSpecial;
    std::string message;
  };
  // A required token's rank must lie from 0 to numSpecial - 1. The case that lacks both <s> and
  // </s> reports <s>, so BOS is reported before EOS.
  const Case cases[] = {
      // The built-in table has every special but the streaming pad.
      {std::nullopt, 40, "[STREAMING_PAD] token not found in special tokens"},
      {Specials{{0, "<unk>"}, {1, "<s>"}, {32, "[STREAMING_PAD]"}}, 40, "EOS token </s> not found in special tokens"},
      {Specials{{0, "<unk>"}, {32, "[STREAMING_PAD]"}}, 40, "BOS token <s> not found in special tokens"},
      {Specials{{1, "<s>"}, {2, "</s>"}, {5000, "[STREAMING_PAD]"}}, 1000,
       "[STREAMING_PAD] token has rank 5000, outside the special ids 0 to 999"},
      {Specials{{-1, "<s>"}, {2, "</s>"}, {32, "[STREAMING_PAD]"}}, 40,
       "<s> token has rank -1, outside the special ids 0 to 39"},
      // Rank 40 would be the first byte token's id.
      {Specials{{1, "<s>"}, {40, "</s>"}, {32, "[STREAMING_PAD]"}}, 40,
       "</s> token has rank 40, outside the special ids 0 to 39"},
  };
  for (const auto& c : cases) {
    test::TinyTekkenOptions options;
    options.specialTokens = c.specials;
    options.numSpecialTokens = c.numSpecial;
    EXPECT_EQ(failureOf(options), c.message);
  }
  EXPECT_EQ(VoxtralTokenizer::defaultSpecialTokens().size(), 20u);
}

TEST_F(TekkenFile, DuplicateSpecialTextsKeepTheLowestRank) {
  test::TinyTekkenOptions options;
  // Rank 7 comes before rank 1 in the file, so keeping the first <s> met would give the wrong id.
  options.specialTokens = {{{7, "<s>"}, {2, "</s>"}, {1, "<s>"}, {32, "[STREAMING_PAD]"}, {2, "</s>"}}};
  base::LogCapture logs;
  const VoxtralTokenizer tok = VoxtralTokenizer::load(write(options));
  EXPECT_EQ(tok.bosTokenId(), 1);
  EXPECT_EQ(tok.eosTokenId(), 2);
  EXPECT_EQ(logs.countContaining("Special token <s> appears at ranks 1 and 7"), 1u);
  EXPECT_EQ(logs.countContaining("appears at ranks"), 1u);  // the repeated rank 2 is one entry
}

TEST_F(TekkenFile, ByteTableSkipsUnusableEntriesAndKeepsItsLength) {
  test::TinyTekkenOptions options;
  // Counted before the extra entries are added. Usable ranks are 0 to num - 1, and the last two
  // have no bytes unless an entry supplies them.
  const std::int64_t num = test::tinyTekkenVocabTokens(options);
  // The first two ranks fall outside the table and are dropped. The next three are in range, but
  // their base64 is not strictly valid, so their slots stay empty instead of being partly decoded.
  options.extraVocabEntries = {
      json{{"rank", num}, {"token_bytes", base::base64Encode("past")}},
      json{{"rank", -1}, {"token_bytes", base::base64Encode("neg")}},
      json{{"rank", num - 1}, {"token_bytes", "@@"}},           // not base64
      json{{"rank", num - 2}, {"token_bytes", "w6"}},           // padding missing
      json{{"rank", num - 2}, {"token_bytes", "w6k=\n"}},       // trailing whitespace
      json{{"rank", 'A'}, {"token_bytes", base::base64Encode("Z")}},  // a later duplicate wins
  };
  // More specials than ids reserved for them: vocabSize still counts the ids.
  options.specialTokens->push_back({45, "[EXTRA]"});
  const VoxtralTokenizer tok = VoxtralTokenizer::load(write(options));
  EXPECT_EQ(tok.vocabBytes().size(), static_cast<std::size_t>(num));
  EXPECT_EQ(tok.vocabSize(), num + 40);
  EXPECT_EQ(tok.vocabBytes()[static_cast<std::size_t>(num - 1)], "");
  EXPECT_EQ(tok.vocabBytes()[static_cast<std::size_t>(num - 2)], "");
  // Single bytes sit at the rank equal to their value, so 'A' is rank 65 and id 105; the later
  // entry has replaced its text.
  EXPECT_EQ(tok.vocabBytes()['A'], "Z");
  EXPECT_EQ(tok.decode(std::vector<std::int32_t>{id("a"), id("A"), static_cast<std::int32_t>(40 + num - 1)}), "aZ");
}

TEST(VoxtralTokenizer, Decode) {
  struct Case {
    std::vector<std::int32_t> ids;
    std::string text;
  };
  // The first id beyond the vocabulary; the one before it is in range but has no bytes.
  const std::int32_t pastEnd = tiny().vocabSize();
  const std::int32_t emptyRank = pastEnd - 1;
  // Ids that are special, negative or past the end add nothing. The tokens' bytes are joined
  // before UTF-8 is read, so C3 and A9 from two tokens form one character. A sequence cut short,
  // E2 82 before A, gives one replacement. ED cannot be followed by A0, so there each of the three
  // bytes gives its own.
  const Case cases[] = {
      {{}, ""},
      {{0, 1, 2, 32, 39}, ""},
      {{id("a"), pastEnd, id("b"), -1, 1, id(" "), id("c")}, "ab c"},
      {{id("h"), emptyRank, id("i")}, "hi"},
      {{id("\xC3"), id("\xA9")}, "\xC3\xA9"},
      {{id("\xC3")}, kReplacement},
      {{id("a"), id("b"), id("\xFF"), id("c")}, std::string("ab") + kReplacement + "c"},
      {{id("\xE2"), id("\x82"), id("A")}, std::string(kReplacement) + "A"},
      {{id("\xE4\xB8\xAD"), id("\xE2\x82\xAC"), id("\xD0\x96")}, "\xE4\xB8\xAD\xE2\x82\xAC\xD0\x96"},
      {{id("\xED"), id("\xA0"), id("\x80")}, std::string(kReplacement) + kReplacement + kReplacement},  // a surrogate
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto i : c.ids) shown += std::to_string(i) + " ";
    EXPECT_EQ(tiny().decode(c.ids), c.text) << shown;
  }
}

TEST(VoxtralTokenizer, LatinScript) {
  struct Case {
    std::string bytes;
    bool latin;
  };
  // Bytes that do not form a complete character count as Latin, since they may be part of one.
  // Pairs around a limit fix the ranges: C9 8F is U+024F and passes, C9 90 is U+0250 and fails;
  // likewise U+206F and U+2070.
  const Case cases[] = {
      {"\x80", true},               // a lone continuation byte
      {"\xC3", true},               // half of "é"
      {"\xE2\x82", true},           // two thirds of "€"
      {"hello, world 42", true},
      {"\xC3\xA9", true},           // é
      {"\xE2\x82\xAC", true},       // €
      {"\xE2\x80\x93", true},       // –
      {"\xC9\x8F", true},           // U+024F, the last of Latin Extended-B
      {"\xE2\x81\xAF", true},       // U+206F
      {"\xE2\x83\x8F", true},       // U+20CF
      {"\xD0\x96", false},          // Ж
      {"\xCE\xB1", false},          // α
      {"\xE4\xB8\xAD", false},      // 中
      {"\xC9\x90", false},          // U+0250
      {"\xE2\x81\xB0", false},      // U+2070
      {"caf\xC3\xA9 \xD0\x96", false},  // one non-Latin character is enough
  };
  for (const auto& c : cases) EXPECT_EQ(VoxtralTokenizer::isLatinScript(c.bytes), c.latin) << c.bytes;

  const auto& ids = tiny().latinScriptTokenIds();
  // The binary search below relies on this order.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  const auto in = [&](std::int32_t i) { return std::binary_search(ids.begin(), ids.end(), i); };
  for (const char* t : {"\x80", "\xC3", "a", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xE2\x80\x93"}) EXPECT_TRUE(in(id(t))) << t;
  for (const char* t : {"\xD0\x96", "\xCE\xB1", "\xE4\xB8\xAD"}) EXPECT_FALSE(in(id(t))) << t;
  for (std::int32_t special = 0; special < tiny().numSpecialTokens(); ++special) EXPECT_FALSE(in(special));
  EXPECT_FALSE(in(tiny().vocabSize() - 1));  // an empty rank
  // The second argument is the id given to rank 0. That rank holds a single byte and so counts as
  // Latin, which makes the first id 1000 + 0.
  EXPECT_EQ(VoxtralTokenizer::computeLatinScriptTokenIds(tiny().vocabBytes(), 1000).front(), 1000);
}

}  // namespace
}  // namespace mirel::voxtral
