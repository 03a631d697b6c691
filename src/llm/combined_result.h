#pragma once
#include <map>
#include <set>
#include <string>

namespace mirel::llm {

// Title, summary, tags and per-speaker sentiment read from one combined
// answer; every member already cleaned, empty when the answer had none.
struct CombinedResult {
  std::string title;
  std::string summary;
  std::set<std::string> tags;                    // at most two
  std::map<std::string, std::string> sentiment;  // speaker (or "overall") to a valid label

  friend bool operator==(const CombinedResult&, const CombinedResult&) = default;
};

}  // namespace mirel::llm
