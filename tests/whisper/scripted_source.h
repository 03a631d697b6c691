#pragma once
// A LogitsSource that plays a script instead of running a model: for each
// decode of each window it favours the planned tokens one step at a time and
// records what the decoding algorithm fed it.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "whisper/logits_source.h"
#include "whisper/tokenizer.h"

namespace mirel::whisper::testing {

// One decoding step: these ids share the top logit (several ids make the
// choice uncertain, lowering its log-probability).
using Step = std::vector<int>;

struct ScriptQuery {
  int window = 0;    // 0-based count of encoded windows
  int attempt = 0;   // 0-based decode of this window (fallbacks raise it)
  int step = 0;      // index of the token about to be sampled
  std::vector<int> context;
};

class ScriptedSource : public LogitsSource {
 public:
  ScriptedSource(const Tokenizer& tokenizer, int vocabulary, int context = 448)
      : tokenizer_(tokenizer), vocabulary_(vocabulary), context_(context) {}

  // The plan of a decode; after it runs out, <|endoftext|>.
  std::function<std::vector<Step>(const ScriptQuery&)> plan = [](const ScriptQuery&) { return std::vector<Step>{}; };
  // Probability mass on <|nospeech|> after <|startoftranscript|>, per window.
  std::function<bool(int window)> silent = [](int) { return false; };
  // Language favoured by detection.
  int detectedLanguage = -1;
  // Taken when the rules forbid every planned id of a step.
  int secondChoice = -1;

  int vocabularySize() const override { return vocabulary_; }
  int textContext() const override { return context_; }

  void encodeWindow(const mlx::core::array& mel) override {
    EXPECT_EQ(mel.shape(0), 3000);
    ++windows;
    attempt_ = -1;
    context.clear();
  }
  void resetTokens() override { context.clear(); }

  std::vector<std::vector<float>> feed(const std::vector<int>& tokens, const std::vector<int>& rows) override {
    EXPECT_GT(windows, 0) << "fed before a window was encoded";
    const std::size_t before = context.size();
    context.insert(context.end(), tokens.begin(), tokens.end());
    EXPECT_LE(static_cast<int>(context.size()), context_) << "the text context overflowed";
    const auto& sp = tokenizer_.special();
    std::vector<std::vector<float>> out;
    if (before == 0 && rows.size() == 1 && tokens == std::vector<int>{sp.startOfTranscript}) {
      auto row = flat();
      if (detectedLanguage >= 0) row[static_cast<std::size_t>(detectedLanguage)] = 20.0f;
      ++detections;
      out.push_back(row);
      return out;
    }
    if (before == 0) {
      ++attempt_;
      initialSize_ = static_cast<int>(tokens.size());
      prefills.push_back(tokens);
      attemptsPerWindow.resize(static_cast<std::size_t>(windows));
      ++attemptsPerWindow.back();
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const int position = static_cast<int>(before) + rows[i];
      if (before == 0 && rows.size() == 2 && i == 0) {  // the row after <|startoftranscript|>
        auto row = flat();
        if (silent(windows - 1)) row[static_cast<std::size_t>(sp.noSpeech)] = 20.0f;
        out.push_back(row);
        continue;
      }
      ScriptQuery q{windows - 1, attempt_, position + 1 - initialSize_,
                    std::vector<int>(context.begin(), context.begin() + position + 1)};
      const auto steps = plan(q);
      auto row = flat();
      if (secondChoice >= 0) row[static_cast<std::size_t>(secondChoice)] = 10.0f;
      if (q.step < static_cast<int>(steps.size())) {
        for (int id : steps[static_cast<std::size_t>(q.step)]) row[static_cast<std::size_t>(id)] = 20.0f;
      } else {
        row[static_cast<std::size_t>(sp.endOfText)] = 20.0f;
      }
      out.push_back(row);
    }
    return out;
  }

  int windows = 0;
  int detections = 0;
  std::vector<int> attemptsPerWindow;
  std::vector<std::vector<int>> prefills;
  std::vector<int> context;

 private:
  std::vector<float> flat() const { return std::vector<float>(static_cast<std::size_t>(vocabulary_), -30.0f); }

  const Tokenizer& tokenizer_;
  int vocabulary_, context_;
  int attempt_ = -1;
  int initialSize_ = 0;
};

}  // namespace mirel::whisper::testing
