#pragma once
// The language-model service as re-transcription and the post-processor ask
// for it: availability, then one combined request.
#include <memory>

#include "llm/llm_service.h"
#include "transcription/retranscription_services.h"

namespace mirel::llm {

class LLMMetadataGenerator final : public transcription::MetadataGenerator {
 public:
  explicit LLMMetadataGenerator(std::shared_ptr<LLMService> service);

  bool checkAvailability() override;
  std::string unavailableReason() override;
  Answers generateAll(const std::string& transcript, common::Constants::SummaryDetailLevel detail,
                      const std::optional<std::string>& refinement) override;

 private:
  std::shared_ptr<LLMService> service_;
};

}  // namespace mirel::llm
