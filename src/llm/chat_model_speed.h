#pragma once
// How long the built-in chat models take on this machine: a prompt is
// bounded by the single-precision product rate (two operations per weight
// and token, at the runtime's share of that rate), an answer token by the
// memory read bandwidth (every weight byte once, at the runtime's share).
//
//   MachineSpeed speed{290.0, 33.0};
//   auto choice = chooseDefaultChatModel(speed);   // the largest that fits
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirel::llm {

struct MachineSpeed {
  double sgemmGflops = 0;  // single-precision product rate, GFLOP/s
  double readGBps = 0;     // memory read bandwidth, GB/s
};

struct ChatModelShape {
  std::string id;           // the llmModel value
  std::string displayName;
  double parameters = 0;    // weights
  double weightBytes = 0;   // as stored (4-bit)
};

// The built-in chat models, largest first.
const std::vector<ChatModelShape>& builtInChatModelShapes();
const ChatModelShape* builtInChatModelShape(std::string_view id);

double promptSeconds(const ChatModelShape& model, double promptTokens, const MachineSpeed& speed);
double answerSeconds(const ChatModelShape& model, double answerTokens, const MachineSpeed& speed);

// The largest request the application makes: the combined one after a
// recording, with the largest excerpt and its prompt, and a full answer.
inline constexpr double kCombinedPromptTokens = 5500;
inline constexpr double kCombinedAnswerTokens = 500;
inline constexpr double kCombinedTimeoutSeconds = 180;
// An estimate must fit its time-out with this much to spare.
inline constexpr double kTimeoutMargin = 1.25;
double combinedRequestSeconds(const ChatModelShape& model, const MachineSpeed& speed);
bool fitsTimeouts(const ChatModelShape& model, const MachineSpeed& speed);

struct DefaultChatModelChoice {
  const ChatModelShape* model = nullptr;
  double combinedSeconds = 0;
  bool fits = false;  // false: none fits, the smallest is chosen
};
// The largest built-in model whose combined request fits its time-out with
// the margin; the smallest when none does.
DefaultChatModelChoice chooseDefaultChatModel(const MachineSpeed& speed);

// Tokens of a prompt from its length in bytes (English text, about four a token).
double estimatedTokens(std::size_t bytes);

}  // namespace mirel::llm
