#pragma once
// A compiled regular expression for the answer readers: PCRE2 in UTF and
// Unicode-property mode, JIT-compiled when the platform allows, with a match
// limit. Searches take text that is already valid UTF-8 (see
// text::sanitizeUtf8) and skip PCRE2's own check.
//
//   static const TextPattern quoted(R"re("([^"]{3,50})")re");
//   if (auto m = quoted.firstMatch(answer)) use(m->group(answer, 1));
//
// A pattern that fails to compile, or a search that hits the match limit,
// finds nothing: the readers treat both as "no match".
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace mirel::llm {

class TextPattern {
 public:
  struct Match {
    // Byte ranges [begin, end) of the whole match (index 0) and of each group;
    // a group that took no part has begin == npos.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;

    std::string_view group(std::string_view subject, std::size_t index) const;
    std::size_t begin() const { return ranges[0].first; }
    std::size_t end() const { return ranges[0].second; }
  };

  explicit TextPattern(std::string_view pattern);
  ~TextPattern();
  TextPattern(const TextPattern&) = delete;
  TextPattern& operator=(const TextPattern&) = delete;

  bool compiled() const { return code_ != nullptr; }

  // The first match at or after byte `from`. Safe from any thread.
  std::optional<Match> firstMatch(std::string_view subject, std::size_t from = 0) const;

  // ICU's \s: [\t\n\f\r\p{Z}] (PCRE2's own \s also takes VT and NEL).
  static constexpr std::string_view icuSpace = R"([\t\n\f\r\p{Z}])";

 private:
  struct Code;
  Code* code_ = nullptr;
};

}  // namespace mirel::llm
