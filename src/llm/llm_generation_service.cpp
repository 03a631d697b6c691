/*
 * Hands each call to the shared LLMService on the calling thread and returns what it returns, so
 * it blocks as long as the service does and lets its exceptions through. Only unavailableReason
 * adds something of its own.
 */
#include "llm/llm_generation_service.h"

#include "llm/llm_service.h"

namespace mirel::llm {

// `service` must not be null, since every method goes through it.
LLMGenerationService::LLMGenerationService(std::shared_ptr<LLMService> service) : service_(std::move(service)) {}

bool LLMGenerationService::checkAvailability(std::stop_token stop) { return service_->checkAvailability(stop); }

std::string LLMGenerationService::unavailableReason() const {
  std::string reason = service_->unavailableReason();
  // An empty reason is replaced by the interface's general sentence, so the user isn't shown a
  // blank message. The qualified name calls the base version directly; an unqualified call would
  // come back here without end.
  return reason.empty() ? GenerationService::unavailableReason() : reason;
}

std::string LLMGenerationService::generateTitle(const std::string& transcript, std::stop_token stop) {
  return service_->generateTitle(transcript, stop);
}

// An absent level or refinement is passed on as absent; no default is chosen here.
std::string LLMGenerationService::generateSummary(const std::string& transcript, Level level,
                                                  const std::optional<std::string>& refinement,
                                                  std::stop_token stop) {
  return service_->generateSummary(transcript, level, refinement, stop);
}

std::set<std::string> LLMGenerationService::generateTags(const std::string& transcript, std::stop_token stop) {
  return service_->generateTags(transcript, stop);
}

std::map<std::string, std::string> LLMGenerationService::generateSentiment(const std::string& transcript,
                                                                           std::stop_token stop) {
  return service_->generateSentiment(transcript, stop);
}

CombinedResult LLMGenerationService::generateAll(const std::string& transcript, Level level,
                                                 const std::optional<std::string>& refinement, std::stop_token stop) {
  return service_->generateAll(transcript, level, refinement, stop);
}

}  // namespace mirel::llm
