/*
 * Estimates how long a combined request takes on a machine and picks the default chat model from
 * that. The shape table sets the order of preference: chooseDefaultChatModel walks it and asks
 * fitsTimeouts about each entry. Returned pointers refer to that static table and stay valid.
 */
#include "llm/chat_model_speed.h"

#include "lm/runtime_efficiency.h"

namespace mirel::llm {

const std::vector<ChatModelShape>& builtInChatModelShapes() {
  // Parameter counts of the checkpoints; bytes of their 4-bit snapshots.
  static const std::vector<ChatModelShape> shapes = {
      {"qwen3", "Qwen 2.5 7B", 7.62e9, 4.3e9},
      {"deepseek-r1-8b", "DeepSeek R1 7B", 7.62e9, 4.5e9},
      {"llama3.2", "Llama 3.2 3B", 3.21e9, 1.7e9},
      {"qwen3-1.7b", "Qwen 2.5 1.5B", 1.54e9, 0.938e9},
      {"llama3.2-1b", "Llama 3.2 1B", 1.24e9, 0.876e9},
  };
  return shapes;
}

const ChatModelShape* builtInChatModelShape(std::string_view id) {
  for (const auto& shape : builtInChatModelShapes()) {
    if (shape.id == id) return &shape;
  }
  return nullptr;
}

double promptSeconds(const ChatModelShape& model, double promptTokens, const MachineSpeed& speed) {
  const double rate = speed.sgemmGflops * 1e9 * lm::kPrefillShareOfSgemm;
  // An unmeasured rate of 0 gives 0 seconds instead of a division by zero, so that part counts as
  // free.
  return rate > 0 ? 2.0 * model.parameters * promptTokens / rate : 0;
}

double answerSeconds(const ChatModelShape& model, double answerTokens, const MachineSpeed& speed) {
  const double rate = speed.readGBps * 1e9 * lm::kDecodeShareOfBandwidth;
  return rate > 0 ? answerTokens * model.weightBytes / rate : 0;
}

double combinedRequestSeconds(const ChatModelShape& model, const MachineSpeed& speed) {
  return promptSeconds(model, kCombinedPromptTokens, speed) + answerSeconds(model, kCombinedAnswerTokens, speed);
}

bool fitsTimeouts(const ChatModelShape& model, const MachineSpeed& speed) {
  // With the margin, an estimate of up to 144 s passes, since 144 * 1.25 = 180.
  return combinedRequestSeconds(model, speed) * kTimeoutMargin <= kCombinedTimeoutSeconds;
}

DefaultChatModelChoice chooseDefaultChatModel(const MachineSpeed& speed) {
  DefaultChatModelChoice choice;
  for (const auto& shape : builtInChatModelShapes()) {
    // Filled in before the test, so when nothing fits the last entry remains, with fits false.
    choice.model = &shape;
    choice.combinedSeconds = combinedRequestSeconds(shape, speed);
    choice.fits = fitsTimeouts(shape, speed);
    if (choice.fits) break;
  }
  return choice;
}

double estimatedTokens(std::size_t bytes) { return static_cast<double>(bytes) / 4.0; }

}  // namespace mirel::llm
