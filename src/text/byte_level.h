#pragma once
// GPT-2's reversible map between bytes and printable code points, in which
// byte-level BPE vocabularies (Whisper, Llama 3, Qwen2) spell their tokens:
// " hello" is "Ġhello". The BPE core works on raw bytes; readers of such
// vocabularies translate with these two functions.
#include <optional>
#include <string>
#include <string_view>

namespace mirel::text {

// Raw bytes to their byte-level spelling (UTF-8).
std::string byteLevelEncode(std::string_view bytes);
// A byte-level spelling back to raw bytes; nothing when it holds a code point
// outside the 256 of the alphabet (or is not valid UTF-8).
std::optional<std::string> byteLevelDecode(std::string_view text);

}  // namespace mirel::text
