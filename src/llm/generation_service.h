#pragma once
// What the popover's AI tasks ask of the language-model service: whether an
// endpoint answers, then one generation. LLMGenerationService is the real
// one over LLMService; tests script their own.
//
// Every call blocks: run them on the task pool, never on the main thread.
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "common/constants.h"
#include "llm/combined_result.h"

namespace mirel::llm {

class GenerationService {
 public:
  using Level = std::optional<common::Constants::SummaryDetailLevel>;

  virtual ~GenerationService() = default;
  // Never throws.
  virtual bool checkAvailability(std::stop_token stop = {}) = 0;
  // Why the last failed availability check failed, in the user's words.
  virtual std::string unavailableReason() const { return "The language model is not available."; }
  // The generations throw on a failed request; what() is the description.
  virtual std::string generateTitle(const std::string& transcript, std::stop_token stop = {}) = 0;
  virtual std::string generateSummary(const std::string& transcript, Level level,
                                      const std::optional<std::string>& refinement, std::stop_token stop = {}) = 0;
  virtual std::set<std::string> generateTags(const std::string& transcript, std::stop_token stop = {}) = 0;
  virtual std::map<std::string, std::string> generateSentiment(const std::string& transcript,
                                                               std::stop_token stop = {}) = 0;
  virtual CombinedResult generateAll(const std::string& transcript, Level level,
                                     const std::optional<std::string>& refinement, std::stop_token stop = {}) = 0;
};

}  // namespace mirel::llm
