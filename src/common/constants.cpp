/*
 * Holds the language tables and derives the lookups and lists from them, and converts summary
 * detail levels to and from text. Two hand-written maps are the source: names to codes, and the
 * preferred name for codes with several. They are merged into one name per code, and the picker
 * options, the set of codes and the display names all come from that merged map, so they cannot
 * disagree. Each table is a function-local static that may call the tables it is built from; a
 * call back the other way would re-enter an initialisation in progress, which is undefined.
 */
#include "common/constants.h"

#include <algorithm>

namespace mirel::common::Constants {

// Several names may share a code, but a name may appear only once: std::map keeps the first of two
// equal keys and drops the other silently.
const LanguageMap& languageCodesByName() {
  static const LanguageMap table = {
      {"afrikaans", "af"}, {"albanian", "sq"}, {"amharic", "am"}, {"arabic", "ar"},
      {"armenian", "hy"}, {"assamese", "as"}, {"azerbaijani", "az"}, {"bashkir", "ba"},
      {"basque", "eu"}, {"belarusian", "be"}, {"bengali", "bn"}, {"bosnian", "bs"},
      {"breton", "br"}, {"bulgarian", "bg"}, {"burmese", "my"}, {"cantonese", "yue"},
      {"castilian", "es"}, {"catalan", "ca"}, {"chinese", "zh"}, {"croatian", "hr"},
      {"czech", "cs"}, {"danish", "da"}, {"dutch", "nl"}, {"english", "en"},
      {"estonian", "et"}, {"faroese", "fo"}, {"finnish", "fi"}, {"flemish", "nl"},
      {"french", "fr"}, {"galician", "gl"}, {"georgian", "ka"}, {"german", "de"},
      {"greek", "el"}, {"gujarati", "gu"}, {"haitian", "ht"}, {"haitian creole", "ht"},
      {"hausa", "ha"}, {"hawaiian", "haw"}, {"hebrew", "he"}, {"hindi", "hi"},
      {"hungarian", "hu"}, {"icelandic", "is"}, {"indonesian", "id"}, {"italian", "it"},
      {"japanese", "ja"}, {"javanese", "jw"}, {"kannada", "kn"}, {"kazakh", "kk"},
      {"khmer", "km"}, {"korean", "ko"}, {"lao", "lo"}, {"latin", "la"},
      {"latvian", "lv"}, {"letzeburgesch", "lb"}, {"lingala", "ln"},
      {"lithuanian", "lt"}, {"luxembourgish", "lb"}, {"macedonian", "mk"},
      {"malagasy", "mg"}, {"malay", "ms"}, {"malayalam", "ml"}, {"maltese", "mt"},
      {"mandarin", "zh"}, {"maori", "mi"}, {"marathi", "mr"}, {"moldavian", "ro"},
      {"moldovan", "ro"}, {"mongolian", "mn"}, {"myanmar", "my"}, {"nepali", "ne"},
      {"norwegian", "no"}, {"nynorsk", "nn"}, {"occitan", "oc"}, {"panjabi", "pa"},
      {"pashto", "ps"}, {"persian", "fa"}, {"polish", "pl"}, {"portuguese", "pt"},
      {"punjabi", "pa"}, {"pushto", "ps"}, {"romanian", "ro"}, {"russian", "ru"},
      {"sanskrit", "sa"}, {"serbian", "sr"}, {"shona", "sn"}, {"sindhi", "sd"},
      {"sinhala", "si"}, {"sinhalese", "si"}, {"slovak", "sk"}, {"slovenian", "sl"},
      {"somali", "so"}, {"spanish", "es"}, {"sundanese", "su"}, {"swahili", "sw"},
      {"swedish", "sv"}, {"tagalog", "tl"}, {"tajik", "tg"}, {"tamil", "ta"},
      {"tatar", "tt"}, {"telugu", "te"}, {"thai", "th"}, {"tibetan", "bo"},
      {"turkish", "tr"}, {"turkmen", "tk"}, {"ukrainian", "uk"}, {"urdu", "ur"},
      {"uzbek", "uz"}, {"valencian", "ca"}, {"vietnamese", "vi"}, {"welsh", "cy"},
      {"yiddish", "yi"}, {"yoruba", "yo"},
  };
  return table;
}

// An entry counts only if languageCodesByName maps that very name to the same code;
// buildNamesByCode passes over one that does not match.
const LanguageMap& preferredLanguageNames() {
  static const LanguageMap table = {
      {"ca", "catalan"}, {"es", "spanish"}, {"ht", "haitian creole"},
      {"lb", "luxembourgish"}, {"my", "burmese"}, {"nl", "dutch"},
      {"pa", "punjabi"}, {"ps", "pashto"}, {"ro", "romanian"},
      {"si", "sinhala"}, {"zh", "chinese"},
  };
  return table;
}

namespace {

// A code with several names shows its preferred one; any other code its only
// name. The second pass makes the result independent of the walking order.
LanguageMap buildNamesByCode() {
  const auto& byName = languageCodesByName();
  const auto& preferred = preferredLanguageNames();
  LanguageMap byCode;
  for (const auto& [name, code] : byName) {
    // For "es", "castilian" comes first and is stored provisionally, then the preferred "spanish"
    // overwrites it. For "nl", "dutch" is stored first and try_emplace leaves it in place when
    // "flemish" follows.
    auto pref = preferred.find(code);
    if (pref != preferred.end() && pref->second == name) {
      byCode.insert_or_assign(code, name);
    } else {
      byCode.try_emplace(code, name);
    }
  }
  for (const auto& [code, name] : preferred) {
    auto it = byName.find(name);
    if (it != byName.end() && it->second == code) byCode.insert_or_assign(code, name);
  }
  return byCode;
}

}  // namespace

const LanguageMap& languageNamesByCode() {
  static const LanguageMap table = buildNamesByCode();
  return table;
}

// The source map is ordered by code, which is not name order: "sq" comes late there, yet
// "Albanian" belongs near the top, hence the sort.
const std::vector<LanguageOption>& languageOptions() {
  static const std::vector<LanguageOption> options = [] {
    std::vector<LanguageOption> list;
    for (const auto& [code, name] : languageNamesByCode()) list.push_back({capitalized(name), code});
    // std::string compares by char value; the names are ASCII, so that is
    // code point order.
    std::sort(list.begin(), list.end(),
              [](const LanguageOption& a, const LanguageOption& b) { return a.name < b.name; });
    return list;
  }();
  return options;
}

// Taken from the keys of the merged map, so every code in the set also has a display name.
const std::set<std::string, std::less<>>& supportedLanguageCodes() {
  static const std::set<std::string, std::less<>> codes = [] {
    std::set<std::string, std::less<>> set;
    for (const auto& entry : languageNamesByCode()) set.insert(entry.first);
    return set;
  }();
  return codes;
}

// The map's transparent comparator lets find take the string_view without building a string.
std::optional<std::string> languageDisplayName(std::string_view code) {
  const auto& table = languageNamesByCode();
  auto it = table.find(code);
  if (it == table.end()) return std::nullopt;
  return capitalized(it->second);
}

// Only a space starts a new word; tabs and hyphens do not. The first character after it uses up
// the word start even if it is no letter, so "3D" becomes "3d". Bytes outside ASCII letters pass
// through unchanged.
std::string capitalized(std::string_view text) {
  std::string out(text);
  bool wordStart = true;
  for (char& c : out) {
    if (c == ' ') {
      wordStart = true;
      continue;
    }
    if (wordStart) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    wordStart = false;
  }
  return out;
}

std::string_view rawValue(SummaryDetailLevel level) {
  switch (level) {
    case SummaryDetailLevel::basic:
      return "basic";
    case SummaryDetailLevel::detailed:
      return "detailed";
  }
  // Reached only for a value outside the enumerators, for instance one cast from an integer.
  return "basic";
}

// Inverts rawValue by trying each listed level, so a new level must also join
// allSummaryDetailLevels before its text can be read back.
std::optional<SummaryDetailLevel> summaryDetailLevelFromRawValue(std::string_view raw) {
  for (auto level : allSummaryDetailLevels) {
    if (rawValue(level) == raw) return level;
  }
  return std::nullopt;
}

}  // namespace mirel::common::Constants
