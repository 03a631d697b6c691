/*
 * Adapts a shared LLMService to the GenerationService interface, so that callers depend on the
 * interface alone. The adapter's only state is the pointer to the service.
 */
#pragma once
// The popover's generations through the application's LLMService.
#include <memory>

#include "llm/generation_service.h"

namespace mirel::llm {

// A declaration is enough for a shared_ptr member, and spares includers the service's own header.
class LLMService;

class LLMGenerationService final : public GenerationService {
 public:
  explicit LLMGenerationService(std::shared_ptr<LLMService> service);

  // The overrides give `stop` no default: a call through GenerationService may omit it, a call
  // through this type must pass one.
  bool checkAvailability(std::stop_token stop) override;
  std::string unavailableReason() const override;
  std::string generateTitle(const std::string& transcript, std::stop_token stop) override;
  std::string generateSummary(const std::string& transcript, Level level,
                              const std::optional<std::string>& refinement, std::stop_token stop) override;
  std::set<std::string> generateTags(const std::string& transcript, std::stop_token stop) override;
  std::map<std::string, std::string> generateSentiment(const std::string& transcript, std::stop_token stop) override;
  CombinedResult generateAll(const std::string& transcript, Level level,
                             const std::optional<std::string>& refinement, std::stop_token stop) override;

 private:
  // Shared ownership keeps the service alive for as long as this adapter exists.
  std::shared_ptr<LLMService> service_;
};

}  // namespace mirel::llm
