/*
 * Answers the MetadataGenerator interface from a shared LLMService, with one combined request in
 * place of one for each kind of answer.
 */
#include "llm/llm_metadata_generator.h"

#include <stdexcept>

namespace mirel::llm {

LLMMetadataGenerator::LLMMetadataGenerator(std::shared_ptr<LLMService> service) : service_(std::move(service)) {
  // Refused here so that the methods can use the pointer unchecked. The test reads the member
  // because the parameter has been moved from.
  if (!service_) throw std::invalid_argument("LLMMetadataGenerator needs a service");
}

bool LLMMetadataGenerator::checkAvailability() { return service_->checkAvailability(); }

std::string LLMMetadataGenerator::unavailableReason() {
  std::string reason = service_->unavailableReason();
  return reason.empty() ? MetadataGenerator::unavailableReason() : reason;
}

transcription::MetadataGenerator::Answers LLMMetadataGenerator::generateAll(
    const std::string& transcript, common::Constants::SummaryDetailLevel detail,
    const std::optional<std::string>& refinement) {
  CombinedResult result = service_->generateAll(transcript, detail, refinement);
  // Answers is filled by position, so this order must follow its fields.
  return {std::move(result.title), std::move(result.summary), std::move(result.tags), std::move(result.sentiment)};
}

}  // namespace mirel::llm
