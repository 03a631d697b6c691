#pragma once
// The loopback port of the embedded language-model server, shared by the
// server and by the language-model service that talks to it.
namespace mirel::common {

inline constexpr int kDefaultLLMServerPort = 28100;

// MIREL_LLM_PORT when it is a decimal integer in 1...65535 (optional sign,
// no blanks), else 28100. Reads the environment on every call.
int llmServerPort();

}  // namespace mirel::common
