#pragma once
#include <filesystem>

namespace mirel::test {

// A 16-bit stereo 48 kHz WAV file of a sine tone, for paplay to play into
// the fixture's sound server. `amplitude` is in 16-bit sample units.
void writeToneWav(const std::filesystem::path& path, double hz, double seconds, double amplitude = 16384);

}  // namespace mirel::test
