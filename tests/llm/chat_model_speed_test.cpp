// Estimates of the built-in chat models' time on a machine, and the default
// model each machine gets: the largest whose longest request fits its
// time-out with a quarter to spare.
#include <gtest/gtest.h>

#include "llm/chat_model_speed.h"

namespace mirel::llm {
namespace {

struct MachineCase {
  const char* name;
  MachineSpeed speed;
  const char* chosen;
  bool fits;
};

class DefaultChatModel : public ::testing::TestWithParam<MachineCase> {};

TEST_P(DefaultChatModel, IsTheLargestThatFitsElseTheSmallest) {
  const MachineCase& c = GetParam();
  const DefaultChatModelChoice choice = chooseDefaultChatModel(c.speed);
  ASSERT_NE(choice.model, nullptr);
  EXPECT_EQ(choice.model->id, c.chosen);
  EXPECT_EQ(choice.fits, c.fits);
  EXPECT_DOUBLE_EQ(choice.combinedSeconds, combinedRequestSeconds(*choice.model, c.speed));
  // Every larger model misses the time-out with the margin.
  for (const auto& shape : builtInChatModelShapes()) {
    if (&shape == choice.model) break;
    EXPECT_GT(combinedRequestSeconds(shape, c.speed) * kTimeoutMargin, kCombinedTimeoutSeconds) << shape.id;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Machines, DefaultChatModel,
    ::testing::Values(
        // The 8-core machine the figures come from: even 1B needs about 232 s.
        MachineCase{"eightCoreLaptop", {290.0, 33.0}, "llama3.2-1b", false},
        // 3B: 77 s of prompt and 18 s of answer, 118 s with the margin; 7B would need 227 s.
        MachineCase{"workstation", {2000.0, 100.0}, "llama3.2", true},
        MachineCase{"fastServer", {10000.0, 400.0}, "qwen3", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChatModelSpeed, PromptAndAnswerFollowTheirBounds) {
  const ChatModelShape* qwen = builtInChatModelShape("qwen3-1.7b");
  ASSERT_NE(qwen, nullptr);
  EXPECT_EQ(qwen->displayName, "Qwen 2.5 1.5B");
  const MachineSpeed speed{290.0, 33.0};
  // 2 x 1.54e9 x 5,500 operations at 23 % of 290 GFLOP/s: about 254 s (the text's 215 s at 25.6 tokens/s).
  EXPECT_NEAR(promptSeconds(*qwen, 5500, speed), 254.0, 1.0);
  // 500 reads of 938 MB at 48 % of 33 GB/s.
  EXPECT_NEAR(answerSeconds(*qwen, 500, speed), 29.6, 0.1);
  EXPECT_DOUBLE_EQ(promptSeconds(*qwen, 11000, speed), 2 * promptSeconds(*qwen, 5500, speed));
  EXPECT_EQ(builtInChatModelShape("gpt-oss"), nullptr);
  EXPECT_EQ(promptSeconds(*qwen, 5500, MachineSpeed{}), 0.0) << "an unknown machine refuses nothing";
  EXPECT_DOUBLE_EQ(estimatedTokens(22'000), 5500.0);
}

}  // namespace
}  // namespace mirel::llm
