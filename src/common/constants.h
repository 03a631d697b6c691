#pragma once
// Values several subsystems share and none of them owns: the application
// event names, the transcription-language tables with the lists derived from
// them, and the summary detail levels. The tables are built once, on first
// use from any thread, and are read-only afterwards.
//
//   base::EventBus::shared().post(Constants::sessionDidUpdate, sessionId);
//   if (!Constants::supportedLanguageCodes().contains(code)) ...
//   auto name = Constants::languageDisplayName("nl");   // "Dutch"
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mirel::common::Constants {

// Application events on the base event bus. The payload, where there is one,
// is noted; no event carries more than that one object.
inline constexpr std::string_view modelDidChange = "com.velkor.mirel.modelDidChange";
// payload: the ModelDownloadState that changed
inline constexpr std::string_view modelDownloadStateDidChange =
    "com.velkor.mirel.modelDownloadStateDidChange";
// payload: the DiarizationDownloadState that changed
inline constexpr std::string_view diarizationDownloadStateDidChange =
    "com.velkor.mirel.diarizationDownloadStateDidChange";
inline constexpr std::string_view llmServerDidStart = "com.velkor.mirel.llmServerDidStart";
inline constexpr std::string_view llmServerDidStop = "com.velkor.mirel.llmServerDidStop";
// payload: the UUID of the session that changed
inline constexpr std::string_view sessionDidUpdate = "com.velkor.mirel.sessionDidUpdate";
inline constexpr std::string_view popoverDidOpen = "com.velkor.mirel.popoverDidOpen";
inline constexpr std::string_view openVoiceProfilesSettings =
    "com.velkor.mirel.openVoiceProfilesSettings";
inline constexpr std::string_view openTagManagerSettings =
    "com.velkor.mirel.openTagManagerSettings";
inline constexpr std::string_view openModelsSettings = "com.velkor.mirel.openModelsSettings";
// payload: bool, the new value of the setting dictateEnabled
inline constexpr std::string_view dictateEnabledDidChange =
    "com.velkor.mirel.dictateEnabledDidChange";

using LanguageMap = std::map<std::string, std::string, std::less<>>;

// Lower-case English name -> speech-recognition code (112 names, aliases
// included; Javanese is "jw", Cantonese "yue", Hawaiian "haw").
const LanguageMap& languageCodesByName();
// For each code with several names, the one shown (11 entries).
const LanguageMap& preferredLanguageNames();
// Code -> lower-case name, one per distinct code (100 entries).
const LanguageMap& languageNamesByCode();

struct LanguageOption {
  std::string name;  // capitalised, e.g. "Haitian Creole"
  std::string code;
  bool operator==(const LanguageOption&) const = default;
};

// What language pickers offer: 100 options sorted by name (code point order).
// Pickers put their own "auto" entry in front.
const std::vector<LanguageOption>& languageOptions();
// The 100 codes the speech engines accept; "auto" is not one of them.
const std::set<std::string, std::less<>>& supportedLanguageCodes();
// "nl" -> "Dutch"; nothing for an unknown code (exact, case-sensitive).
std::optional<std::string> languageDisplayName(std::string_view code);

// Upper-cases the first letter of each blank-separated word and lower-cases
// the rest ("haitian creole" -> "Haitian Creole"). ASCII only.
std::string capitalized(std::string_view text);

enum class SummaryDetailLevel { basic, detailed };

inline constexpr std::array<SummaryDetailLevel, 2> allSummaryDetailLevels = {
    SummaryDetailLevel::basic, SummaryDetailLevel::detailed};

// "basic" / "detailed", the value stored under the setting summaryDetailLevel.
std::string_view rawValue(SummaryDetailLevel level);
// Exact match only: "Detailed" and "" give nothing.
std::optional<SummaryDetailLevel> summaryDetailLevelFromRawValue(std::string_view raw);

}  // namespace mirel::common::Constants
