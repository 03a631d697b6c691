#pragma once
// Text an engine heard over several chunks at once, handed back to the
// chunks: each word is placed at its share of its segment's time (by
// characters; Whisper times segments, not words) and goes to the chunk
// whose samples hold that moment.
//
//   auto words = timedWords(segments, clipStartSeconds);
//   auto texts = textsByChunk(words, {5.0, 10.0, 14.2});  // one text per chunk
#include <string>
#include <vector>

#include "transcription/whisper_pipeline.h"

namespace mirel::transcription {

struct TimedWord {
  double time = 0;  // seconds, on the caller's clock
  std::string text;
};

// The words of `segments` (times from the clip's first sample) in order, at
// `offset` + their time.
std::vector<TimedWord> timedWords(const std::vector<WhisperPipeline::TimedText>& segments, double offset);

// The words before `ends[0]` joined for the first chunk, those before
// `ends[1]` for the second, ...; a word past the last end goes to the last
// chunk. One text per end.
std::vector<std::string> textsByChunk(const std::vector<TimedWord>& words, const std::vector<double>& ends);

}  // namespace mirel::transcription
