/*
 * Plays a fixed script in place of a model. runOperation checks the model name, takes that model's
 * turn when gating is on, and hands the caller's operation a Runner, whose runChat delivers the
 * script's pieces and records how the run ended. One mutex guards the script, the latch flags, the
 * busy table and the records, and one condition variable wakes runs and tests alike. A test that
 * steps through a run sets the script first, starts the run, waits until it holds, then releases
 * or stops it and waits for its end.
 */
#pragma once
// A scripted model pool: fixed pieces, an optional latch before one piece,
// load or inference failures, a one-run-per-model gate and a record of every
// call. Every wait also ends on the caller's stop token, as the real pool's.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "llm/chat_model_pool.h"
#include "llm/model_pool_error.h"

namespace mirel::test {

class FakeModelPool : public llm::ChatModelPool {
 public:
  struct Script {
    std::vector<std::string> pieces{"Hello", " world"};
    std::int64_t promptTokens = 7;
    std::optional<std::string> loadFailure;       // reason for loadFailed
    std::optional<std::string> inferenceFailure;  // message for inferenceError
    // A zero-based index: with the default pieces and 1, "Hello" is delivered and the wait comes
    // before " world". An index past the last piece, or one the token limit cuts off, never holds.
    std::optional<std::size_t> holdBeforePiece;   // the runner waits here until release() or stop
    std::chrono::microseconds delayPerPiece{0};
  };

  struct Call {
    std::string model;
    std::vector<llm::ChatMessage> messages;
    float temperature = 0;
    std::int64_t maxTokens = 0;
    std::optional<std::string> customChatTemplate;
    bool streaming = false;  // a token callback was given
  };

  // A load or inference failure counts as an end with 0 pieces and cancelled false. An unknown
  // model, or a stop while still waiting for the model's turn, leaves no entry.
  struct RunEnd {
    std::string model;
    std::size_t piecesDelivered = 0;
    bool cancelled = false;
  };

  // Without recording, nothing grows per run (for long benchmark runs).
  explicit FakeModelPool(bool gatePerModel = true, bool record = true) : gatePerModel_(gatePerModel), record_(record) {}

  void setScript(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
    // Closes the latch again, so a release meant for the previous script can't let the next hold
    // pass.
    released_ = false;
  }

  // The latch stays open until the next setScript, so a release that comes early makes the runner
  // pass its hold without waiting.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

  bool isHolding() const {
    std::lock_guard lock(mutex_);
    return holding_;
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::vector<RunEnd> ends() const {
    std::lock_guard lock(mutex_);
    return ends_;
  }

  // Blocks until `count` runs have ended (normally, by failure or by stop).
  // The limit only keeps a broken server from hanging the test program.
  bool waitForEnds(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // ends_ grows over the pool's whole life and setScript doesn't clear it, so the count is a
    // total, not the number of new runs. It relies on recording being on.
    return cv_.wait_for(lock, limit, [&] { return ends_.size() >= count; });
  }

  bool waitUntilHolding(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // A latch that is already open is passed under one lock, so holding_ can't be seen then and
    // this runs into its limit.
    return cv_.wait_for(lock, limit, [&] { return holding_; });
  }

  std::map<std::string, llm::ModelConfig> supportedModels() override {
    std::map<std::string, llm::ModelConfig> table;
    for (const char* id : {"qwen3", "qwen3-1.7b", "llama3.2", "llama3.2-1b", "deepseek-r1-8b"}) {
      table[id] = llm::ModelConfig{id, std::string("mlx-community/") + id, id, "1 GB", std::nullopt};
    }
    table["deepseek-r1-8b"].customChatTemplate = "{{ messages }}";
    return table;
  }

  void runOperation(const std::string& modelName, const Operation& operation, std::stop_token stop) override {
    // Checked before the gate, so an unknown name neither waits nor gets an entry in busy_.
    if (!supportedModels().count(modelName)) throw llm::ModelPoolError::unknownModel(modelName);
    if (gatePerModel_) {
      std::unique_lock lock(mutex_);
      // The wait gives false only when a stop comes while the model is still busy. If the model is
      // free it gives true even after a stop, and runChat then notices the stop before its first
      // piece.
      if (!cv_.wait(lock, stop, [&] { return !busy_[modelName]; })) throw llm::CancellationError();
      busy_[modelName] = true;
    }
    // Frees the model's turn on every way out, exceptions included. It is built only after the
    // turn is taken, so a cancelled wait can't free another run's turn.
    struct Slot {
      FakeModelPool& pool;
      const std::string& model;
      ~Slot() {
        if (!pool.gatePerModel_) return;
        {
          std::lock_guard lock(pool.mutex_);
          pool.busy_[model] = false;
        }
        pool.cv_.notify_all();
      }
    } slot{*this, modelName};

    Script script;
    {
      std::lock_guard lock(mutex_);
      script = script_;
    }
    if (script.loadFailure) {
      endRun(modelName, 0, false);
      throw llm::ModelPoolError::loadFailed(modelName, *script.loadFailure);
    }
    Runner runner(*this, modelName);
    operation(runner, supportedModels().at(modelName));
  }

 private:
  class Runner : public llm::ModelRunner {
   public:
    Runner(FakeModelPool& pool, std::string model) : pool_(pool), model_(std::move(model)) {}

    llm::ChatResult runChat(const std::vector<llm::ChatMessage>& messages, float temperature, std::int64_t maxTokens,
                            const std::optional<std::string>& customChatTemplate, const TokenCallback& onToken,
                            std::stop_token stop) override {
      // The pieces are played from a copy, so the mutex isn't held while the token callback runs
      // and the callback may call back into the pool.
      Script script;
      {
        std::lock_guard lock(pool_.mutex_);
        if (pool_.record_) {
          pool_.calls_.push_back({model_, messages, temperature, maxTokens, customChatTemplate, bool(onToken)});
        }
        script = pool_.script_;
      }
      if (script.inferenceFailure) {
        pool_.endRun(model_, 0, false);
        throw llm::ModelPoolError::inferenceError(*script.inferenceFailure);
      }
      llm::ChatResult result;
      std::size_t delivered = 0;
      for (const std::string& piece : script.pieces) {
        if (static_cast<std::int64_t>(delivered) >= maxTokens) break;
        if (script.holdBeforePiece && *script.holdBeforePiece == delivered) {
          std::unique_lock lock(pool_.mutex_);
          pool_.holding_ = true;
          pool_.cv_.notify_all();
          // The result is ignored because release and stop both end this wait; the check below
          // tells them apart.
          pool_.cv_.wait(lock, stop, [&] { return pool_.released_; });
          pool_.holding_ = false;
        }
        if (stop.stop_requested()) {
          pool_.endRun(model_, delivered, true);
          throw llm::CancellationError();
        }
        // The sleep doesn't watch the stop token: a stop during it is noticed before the next
        // piece, and after the last piece the run ends normally.
        if (script.delayPerPiece.count() > 0) std::this_thread::sleep_for(script.delayPerPiece);
        result.output += piece;
        if (onToken) onToken(piece);
        ++delivered;
      }
      result.promptTokens = script.promptTokens;
      result.completionTokens = static_cast<std::int64_t>(delivered);
      // Reaching the limit counts as "length" even when no piece was cut off: two pieces give
      // "length" for a limit of 1 or 2 and "stop" for 3.
      result.finishReason = static_cast<std::int64_t>(delivered) >= maxTokens ? "length" : "stop";
      pool_.endRun(model_, delivered, false);
      return result;
    }

   private:
    FakeModelPool& pool_;
    std::string model_;
  };

  // Called before the model's turn is freed, so a test woken by waitForEnds may still find the
  // model busy for a moment.
  void endRun(const std::string& model, std::size_t delivered, bool cancelled) {
    {
      std::lock_guard lock(mutex_);
      if (record_) ends_.push_back({model, delivered, cancelled});
    }
    cv_.notify_all();
  }

  const bool gatePerModel_;
  const bool record_;
  mutable std::mutex mutex_;
  // The _any form is needed because only it has waits that take a stop token.
  std::condition_variable_any cv_;
  Script script_;
  bool released_ = false;
  bool holding_ = false;
  std::map<std::string, bool> busy_;
  std::vector<Call> calls_;
  std::vector<RunEnd> ends_;
};

}  // namespace mirel::test
