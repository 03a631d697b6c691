/*
 * Turns timed text segments into words with estimated times, then shares those words out over
 * chunks by time. timedWords() gives every word a moment inside its segment, and textsByChunk()
 * walks the words and the chunk ends together in one forward pass.
 */
#include "transcription/timed_words.h"

#include <algorithm>
#include <cctype>

namespace mirel::transcription {

std::vector<TimedWord> timedWords(const std::vector<WhisperPipeline::TimedText>& segments, double offset) {
  std::vector<TimedWord> words;
  for (const auto& segment : segments) {
    const std::string& text = segment.text;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // [begin, end) of each word
    for (std::size_t i = 0; i < text.size();) {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      const std::size_t begin = i;
      while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      if (i > begin) spans.emplace_back(begin, i);
    }
    if (spans.empty()) continue;
    // Positions count from the first word's first byte, so leading spaces take no time. With "
    // hello world" at 2.0 to 4.0 s and offset 10, the words' middles lie at 2.5/11 and 8.5/11,
    // giving about 12.45 and 13.55 s.
    const double first = static_cast<double>(spans.front().first);
    const double characters = std::max(1.0, static_cast<double>(spans.back().second) - first);
    const double length = std::max(0.0, segment.end - segment.start);
    for (const auto& [begin, end] : spans) {
      const double middle = (static_cast<double>(begin + end) / 2.0 - first) / characters;
      words.push_back({offset + segment.start + middle * length, text.substr(begin, end - begin)});
    }
  }
  return words;
}

std::vector<std::string> textsByChunk(const std::vector<TimedWord>& words, const std::vector<double>& ends) {
  std::vector<std::string> texts(ends.size());
  if (ends.empty()) return texts;
  // A word exactly at an end belongs to the next chunk.
  std::size_t chunk = 0;
  for (const auto& word : words) {
    // Times only move forward: a segment timed a little early never sends a
    // word back into a chunk its successor already wrote to.
    while (chunk + 1 < ends.size() && word.time >= ends[chunk]) ++chunk;
    std::string& text = texts[chunk];
    if (!text.empty()) text += ' ';
    text += word.text;
  }
  return texts;
}

}  // namespace mirel::transcription
