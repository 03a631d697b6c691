// Estimates of the built-in chat models' time on a machine, and the default
// model each machine gets: the largest whose longest request fits its
// time-out with a quarter to spare.
#include <gtest/gtest.h>

#include "llm/chat_model_speed.h"
#include "lm/runtime_efficiency.h"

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
        // The 8-core machine the figures come from: 1.5B needs about 210 s with
        // the margin, 1B about 177 s.
        MachineCase{"eightCoreLaptop", {290.0, 33.0}, "llama3.2-1b", true},
        // A machine too slow for any of them gets the smallest.
        MachineCase{"oldNetbook", {40.0, 5.0}, "llama3.2-1b", false},
        // 3B: about 82 s with the margin; 7B would need about 201 s.
        MachineCase{"workstation", {2000.0, 100.0}, "llama3.2", true},
        MachineCase{"fastServer", {10000.0, 400.0}, "qwen3", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChatModelSpeed, PromptAndAnswerFollowTheirBounds) {
  const ChatModelShape* qwen = builtInChatModelShape("qwen3-1.7b");
  ASSERT_NE(qwen, nullptr);
  EXPECT_EQ(qwen->displayName, "Qwen 2.5 1.5B");
  const MachineSpeed speed{290.0, 33.0};
  // 2 x 1.54e9 x 5,500 operations at the measured share of 290 GFLOP/s.
  EXPECT_NEAR(promptSeconds(*qwen, 5500, speed), 2 * 1.54e9 * 5500 / (lm::kPrefillShareOfSgemm * 290e9), 1e-6);
  // 500 reads of 938 MB at the measured share of 33 GB/s.
  EXPECT_NEAR(answerSeconds(*qwen, 500, speed), 500 * 0.938e9 / (lm::kDecodeShareOfBandwidth * 33e9), 1e-6);
  EXPECT_DOUBLE_EQ(promptSeconds(*qwen, 11000, speed), 2 * promptSeconds(*qwen, 5500, speed));
  EXPECT_EQ(builtInChatModelShape("gpt-oss"), nullptr);
  EXPECT_EQ(promptSeconds(*qwen, 5500, MachineSpeed{}), 0.0) << "an unknown machine refuses nothing";
  EXPECT_DOUBLE_EQ(estimatedTokens(22'000), 5500.0);
}

}  // namespace
}  // namespace mirel::llm
