// The port rule of the embedded language-model server.
#include "common/llm_server_port.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "support/temp_env.h"

namespace mirel::test {
namespace {

// One setting of the variable and the port it must give. An empty optional means unset, a
// different case from a variable set to "".
struct PortCase {
  std::optional<std::string> value;
  int expected;
};

// GoogleTest finds this by argument-dependent lookup. The quotes keep blanks visible, as in "8080
// ".
void PrintTo(const PortCase& c, std::ostream* os) { *os << (c.value ? "\"" + *c.value + "\"" : "unset"); }

class DefaultPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(DefaultPort, ReadsTheEnvironmentStrictly) {
  ScopedEnv env("MIREL_LLM_PORT", GetParam().value);
  EXPECT_EQ(common::llmServerPort(), GetParam().expected) << GetParam().value.value_or("<unset>");
}

// Ports 1 to 65535 pass, with one leading plus allowed; the other rows give 28100.
// 9223372036854775808 is one more than a signed 64-bit integer holds, so an overflowing number
// must not wrap into the range.
INSTANTIATE_TEST_SUITE_P(
    Table, DefaultPort,
    ::testing::Values(PortCase{"8080", 8080}, PortCase{"+8080", 8080}, PortCase{"1", 1}, PortCase{"65535", 65535},
                      PortCase{std::nullopt, 28100}, PortCase{"", 28100}, PortCase{"0", 28100}, PortCase{"-1", 28100},
                      PortCase{"65536", 28100}, PortCase{" 8080", 28100}, PortCase{"8080 ", 28100},
                      PortCase{"8080a", 28100}, PortCase{"0x1F90", 28100}, PortCase{"+-8080", 28100},
                      PortCase{"+", 28100}, PortCase{"9223372036854775808", 28100},
                      PortCase{"99999999999999999999", 28100}));

}  // namespace
}  // namespace mirel::test
