#pragma once
// Speech made on the spot with espeak-ng, for tests that need a real voice:
// 16 kHz mono float samples, resampled by sox. Also the path of the tiny.en
// folder the build converts from the test-only wheel.
//
//   auto samples = speak("The quick brown fox.");   // throws on failure
//   auto padded = withSilence(2.0, samples);        // 2 s of zeros in front
#include <filesystem>
#include <string>
#include <vector>

namespace mirel::test {

constexpr int kSpeechRate = 16000;

// espeak-ng's American English voice at its default speed. Throws
// std::runtime_error naming the command when espeak-ng or sox fails or
// gives nothing.
std::vector<float> speak(const std::string& text);

std::vector<float> withSilence(double leadingSeconds, const std::vector<float>& samples,
                               double trailingSeconds = 0.0);

// The converted real tiny.en folder; throws std::runtime_error saying how to
// get it when the build has none.
std::filesystem::path realTinyEnglishWhisper();

// A meeting passage to be said without a pause (see withPausesShortened).
extern const char* const kSteadyPassage;
// Frames of 20 ms are quiet 20 dB under the whole clip's level, as the
// recording's chunker counts them. Every run of quiet frames longer than
// `frames` is cut down to that many; longestPause is the longest run left,
// in seconds.
std::vector<float> withPausesShortened(const std::vector<float>& samples, std::size_t frames);
double longestPause(const std::vector<float>& samples);

// Lower case, punctuation dropped (apostrophes inside words kept), split at
// white space.
std::vector<std::string> normalisedWords(const std::string& text);
// Word-level Levenshtein distance.
std::size_t wordEdits(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis);

}  // namespace mirel::test
