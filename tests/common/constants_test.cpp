/*
 * Checks that the language tables agree with one another, along with capitalisation, summary level
 * values and notification names. Several names may share a code, so one table maps names to codes,
 * another settles the preferred name for shared codes, and the reverse table and the option list
 * show one name per code. The tests walk these tables in both directions, so an entry added to one
 * usually has to be matched in the others.
 */
#include "common/constants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace mirel::common {
namespace {

using namespace Constants;

// With a name for each of the 100 codes, 112 names leave 12 extra. These fall on the 11 codes that
// need a preferred name, so one code has three names.
TEST(LanguageTables, HaveTheirSizes) {
  EXPECT_EQ(languageCodesByName().size(), 112u);
  EXPECT_EQ(preferredLanguageNames().size(), 11u);
  EXPECT_EQ(languageNamesByCode().size(), 100u);
  EXPECT_EQ(languageOptions().size(), 100u);
  EXPECT_EQ(supportedLanguageCodes().size(), 100u);
}

// Works in both directions: a code with several names but no preferred one fails, and so does a
// preferred name for a code that has only one.
TEST(LanguageTables, PreferredNamesAreExactlyTheCodesWithSeveralNames) {
  std::map<std::string, int> namesPerCode;
  for (const auto& [name, code] : languageCodesByName()) ++namesPerCode[code];
  std::set<std::string> shared;
  for (const auto& [code, count] : namesPerCode) {
    if (count > 1) shared.insert(code);
  }
  std::set<std::string> preferred;
  for (const auto& [code, name] : preferredLanguageNames()) {
    preferred.insert(code);
    auto it = languageCodesByName().find(name);
    // Fatal, because the next line dereferences the iterator.
    ASSERT_NE(it, languageCodesByName().end()) << name;
    EXPECT_EQ(it->second, code) << name;
    // Where names compete, the reverse table must hold the preferred one.
    EXPECT_EQ(languageNamesByCode().at(code), name);
  }
  EXPECT_EQ(shared, preferred);
}

// Going from code to name and back must end at the same code; at() throws on an unknown name,
// which also fails the test.
TEST(LanguageTables, EveryCodeNamesOneOfItsOwnNames) {
  for (const auto& [code, name] : languageNamesByCode()) {
    EXPECT_EQ(languageCodesByName().at(name), code) << code;
  }
}

TEST(LanguageTables, NamesAndCodesAreLowerCaseAscii) {
  for (const auto& [name, code] : languageCodesByName()) {
    for (char c : name) {
      // Only this name may contain a space, so another name of two words would have to be allowed
      // here.
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c == ' ' && name == "haitian creole")) << name;
    }
    for (char c : code) EXPECT_TRUE(c >= 'a' && c <= 'z') << code;
  }
}

// Lookup is exact: upper-case codes and language names are not codes, and an unknown code gives no
// value instead of an empty string.
TEST(LanguageDisplayName, KnownAndUnknownCodes) {
  struct Case {
    const char* code;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"nl", "Dutch"},         {"ht", "Haitian Creole"}, {"jw", "Javanese"},
      {"yue", "Cantonese"},    {"ro", "Romanian"},       {"my", "Burmese"},
      {"zh", "Chinese"},       {"es", "Spanish"},        {"ca", "Catalan"},
      {"lb", "Luxembourgish"}, {"pa", "Punjabi"},        {"ps", "Pashto"},
      {"si", "Sinhala"},       {"haw", "Hawaiian"},      {"en", "English"},
      {"auto", std::nullopt},  {"", std::nullopt},       {"NL", std::nullopt},
      {"jv", std::nullopt},    {"dutch", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(languageDisplayName(c.code), c.name) << c.code;
}

TEST(LanguageOptions, SortedByCodePointWithHaitianCreoleBeforeHausa) {
  const auto& options = languageOptions();
  // Fatal, since the comparisons below read three entries from each end without checking the
  // length.
  ASSERT_EQ(options.size(), 100u);
  const std::vector<LanguageOption> head = {
      {"Afrikaans", "af"}, {"Albanian", "sq"}, {"Amharic", "am"}};
  const std::vector<LanguageOption> tail = {{"Welsh", "cy"}, {"Yiddish", "yi"}, {"Yoruba", "yo"}};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), options.begin()));
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), options.end() - 3));
  // Plain string comparison, independent of the locale. It puts Haitian Creole before Hausa
  // because i comes before u at the third letter.
  EXPECT_TRUE(std::is_sorted(options.begin(), options.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));

  auto at = [&](std::string_view name) {
    return std::find_if(options.begin(), options.end(),
                        [&](const auto& o) { return o.name == name; });
  };
  auto haitian = at("Haitian Creole");
  ASSERT_NE(haitian, options.end());
  EXPECT_EQ(haitian->code, "ht");
  EXPECT_EQ((haitian - 1)->name, "Gujarati");
  EXPECT_EQ((haitian + 1)->name, "Hausa");
  EXPECT_EQ(at("Flemish"), options.end()) << "an alias shows up as an option";
}

TEST(LanguageOptions, EachCodeOnceWithItsDisplayName) {
  std::set<std::string> codes;
  for (const auto& o : languageOptions()) {
    // insert reports false for a code already present, which exposes duplicates.
    EXPECT_TRUE(codes.insert(o.code).second) << o.code;
    EXPECT_EQ(languageDisplayName(o.code), o.name);
  }
  // Copied into a std::set so that the comparison does not depend on the order in which the codes
  // are kept.
  EXPECT_EQ(std::set<std::string>(supportedLanguageCodes().begin(), supportedLanguageCodes().end()),
            codes);
}

TEST(SupportedLanguageCodes, Membership) {
  for (const char* code : {"jw", "haw", "yue", "nl", "en"}) {
    EXPECT_TRUE(supportedLanguageCodes().contains(std::string_view(code))) << code;
  }
  for (const char* code : {"jv", "iw", "auto", "", "EN"}) {
    EXPECT_FALSE(supportedLanguageCodes().contains(std::string_view(code))) << code;
  }
}

TEST(Capitalized, WordsAndCase) {
  EXPECT_EQ(capitalized("haitian creole"), "Haitian Creole");
  // Letters after the first are lowered, not left as they were.
  EXPECT_EQ(capitalized("dUTCH"), "Dutch");
  EXPECT_EQ(capitalized(""), "");
  // Both spaces survive, so the text is not split into words and joined again.
  EXPECT_EQ(capitalized("a  b"), "A  B");
}

TEST(LanguageTables, ConcurrentFirstUseAgrees) {
  // CTest runs each case in its own process, so this is the first use.
  std::vector<std::thread> threads;
  // Each thread writes only its own slot and the vectors are not resized meanwhile, so no lock is
  // needed; the joins come before the results are read.
  std::vector<const void*> seen(8);
  std::vector<std::size_t> sizes(8);
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      seen[i] = &languageOptions();
      sizes[i] = languageOptions().size() + supportedLanguageCodes().size();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    // Equal addresses show that all threads got the same table and not one built for each.
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(sizes[i], 200u);
  }
}

TEST(SummaryDetailLevel, RawValues) {
  EXPECT_EQ(rawValue(SummaryDetailLevel::basic), "basic");
  EXPECT_EQ(rawValue(SummaryDetailLevel::detailed), "detailed");
  EXPECT_EQ(summaryDetailLevelFromRawValue("basic"), SummaryDetailLevel::basic);
  EXPECT_EQ(summaryDetailLevelFromRawValue("detailed"), SummaryDetailLevel::detailed);
  // Matching is exact, including case and trailing spaces, and anything else gives no value.
  for (const char* raw : {"Detailed", "Basic", "", "detailed ", "concise"}) {
    EXPECT_EQ(summaryDetailLevelFromRawValue(raw), std::nullopt) << raw;
  }
  // Fatal, so that the indexing below stays in range. The order, basic first, is part of the
  // check.
  ASSERT_EQ(allSummaryDetailLevels.size(), 2u);
  EXPECT_EQ(allSummaryDetailLevels[0], SummaryDetailLevel::basic);
  EXPECT_EQ(allSummaryDetailLevels[1], SummaryDetailLevel::detailed);
}

TEST(NotificationNames, DistinctAndPrefixed) {
  const std::string_view names[] = {
      modelDidChange,    modelDownloadStateDidChange, diarizationDownloadStateDidChange,
      llmServerDidStart, llmServerDidStop,            sessionDidUpdate,
      popoverDidOpen,    openVoiceProfilesSettings,   openTagManagerSettings,
      dictateEnabledDidChange};
  std::set<std::string_view> unique(std::begin(names), std::end(names));
  // A repeated string would collapse in the set and lower the count. A new name has to be added to
  // the array above and to this number by hand.
  EXPECT_EQ(unique.size(), 10u);
  for (auto name : names) EXPECT_TRUE(name.starts_with("com.velkor.mirel.")) << name;
  // Two names are spelled out in full, as the prefix check would accept any ending.
  EXPECT_EQ(sessionDidUpdate, "com.velkor.mirel.sessionDidUpdate");
  EXPECT_EQ(dictateEnabledDidChange, "com.velkor.mirel.dictateEnabledDidChange");
}

}  // namespace
}  // namespace mirel::common
