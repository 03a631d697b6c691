#pragma once
// A speaker found by diarization, counted from 0 within one recording. Every
// layer that carries one uses this type, so no id is ever narrowed.
#include <cstdint>

namespace mirel::common {

using SpeakerId = std::int64_t;

}  // namespace mirel::common
