#pragma once
// Decodes one 30-s window at one temperature: the initial tokens in one
// prompt pass, then one token per step until <|endoftext|>, the sample-length
// cap or the end of the text context.
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "whisper/decoding_options.h"
#include "whisper/logits_source.h"
#include "whisper/tokenizer.h"
#include "whisper/transcription_result.h"

namespace mirel::whisper {

struct WindowDecoding {
  std::vector<int> tokens;        // sampled ids, without the closing <|endoftext|>
  std::string text;               // text tokens only
  float temperature = 0.0f;
  float sumLogProb = 0.0f;
  float avgLogProb = 0.0f;        // sum / (tokens + 1), as Whisper scores a window
  float firstTokenLogProb = 0.0f;  // of the first text token; 0 when the window has none
  float compressionRatio = 0.0f;
  float noSpeechProb = 0.0f;
};

class WindowDecoder {
 public:
  WindowDecoder(LogitsSource& source, const Tokenizer& tokenizer, bool multilingual);

  // <|startofprev|> + the last n_text_ctx/2 - 1 prompt ids, <|startoftranscript|>,
  // language and task (multilingual models only), <|notimestamps|> when
  // timestamps are off, then the prefix ids.
  std::vector<int> initialTokens(const std::vector<int>& prompt, const std::optional<int>& languageToken,
                                 const DecodingOptions& options) const;

  // The source must have encoded the window. Throws TranscriptionCancelled.
  WindowDecoding decode(const std::vector<int>& initial, float temperature, const DecodingOptions& options,
                        std::mt19937_64& rng, std::stop_token stop, TranscriptionTimings& timings);

  // Most likely language code among the model's language tokens, from the
  // logits after <|startoftranscript|> (resets the token context).
  std::string detectLanguage();

 private:
  LogitsSource& source_;
  const Tokenizer& tokenizer_;
  bool multilingual_;
};

}  // namespace mirel::whisper
