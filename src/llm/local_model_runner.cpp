/*
 * Runs chat completions on a model loaded into this process and downloads its files when they are
 * not on disk. The loader checks the model folder, fills it through a staging folder if needed,
 * loads it and wraps it in a container, whose runners all share that one LanguageModel. runChat
 * holds the model's lock while it turns messages into tokens and pulls pieces until the model
 * ends, the limit is reached or a stop arrives. Tokenizing and generation failures leave as
 * ModelPoolError, cancellation as CancellationError.
 */
#include "llm/local_model_runner.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "mlx/memory.h"

#include "base/logging.h"
#include "common/model_paths.h"
#include "hub/hub_client.h"
#include "hub/staging_folder.h"
#include "llm/model_pool_error.h"

namespace mirel::llm {

namespace fs = std::filesystem;

namespace {

void say(const std::string& line) {
  // Written by length and not as a format string, so a percent sign or zero byte in generated text
  // does no harm.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

const base::Logger& runnerLog() {
  static const base::Logger log{"ModelRunner", "com.velkor.mirel"};
  return log;
}

// The shortest decimal that reads back as the same float, "0.0" style for
// whole numbers.
std::string shortestFloat(float x) {
  char buf[32];
  // Nine significant digits are enough to restore any float, so the loop ends with an exact form.
  // 0.7f stops at "0.7", though as a double it is 0.699999988.
  for (int p = 1; p <= 9; ++p) {
    std::snprintf(buf, sizeof buf, "%.*g", p, static_cast<double>(x));
    if (std::strtof(buf, nullptr) == x) break;
  }
  std::string s(buf);
  // Turns "1" into "1.0" but leaves "1e+10" alone, as well as infinities and NaN.
  if (std::isfinite(x) && s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

class LocalContainer final : public ModelContainer {
 public:
  explicit LocalContainer(std::shared_ptr<lm::LanguageModel> model) : model_(std::move(model)) {}
  // Runners are cheap: each holds another reference to the same model, and their runs take turns
  // on its lock.
  std::unique_ptr<ModelRunner> makeRunner() override { return std::make_unique<LocalModelRunner>(model_); }

 private:
  std::shared_ptr<lm::LanguageModel> model_;
};

// A finished snapshot: the staging folder is only moved into place whole,
// so a folder with its config is one that completed.
bool isCompleteSnapshot(const fs::path& folder) {
  // With an error_code a missing folder gives false instead of an exception.
  std::error_code ec;
  return fs::is_regular_file(folder / "config.json", ec) && fs::is_regular_file(folder / "tokenizer.json", ec);
}

class LocalModelLoader final : public ModelLoader {
 public:
  Loaded load(const ModelConfig& config, const Progress& progress) override {
    hub::HubOptions options;
    const auto base = common::ModelPaths::appSupportDirectory();
    if (!base) throw std::runtime_error("The application data folder cannot be found");
    // The id becomes part of a path below, so it is checked before any folder is touched.
    if (!hub::HubClient::isValidRepoId(config.huggingFaceId))
      throw std::runtime_error("The repository name \"" + config.huggingFaceId + "\" is not valid");
    const fs::path folder = *base / "models" / config.huggingFaceId;
    if (!isCompleteSnapshot(folder)) {
      hub::HubClient client(options);
      // An id such as "org/name" needs models/org to exist before the snapshot can be moved in as
      // "name".
      fs::create_directories(folder.parent_path());
      hub::StagingFolder staging(folder);
      // If this throws, install is not reached, so an incomplete folder stays incomplete and the
      // next load downloads again.
      client.downloadToFolder(config.huggingFaceId, "main", {"*.json", "*.safetensors", "*.jinja"}, staging.path(),
                              [&](const hub::TransferProgress& p) {
                                // Calling an empty std::function would throw and abort the
                                // download.
                                if (progress) progress(p.fraction());
                              });
      // Licence documents a failed earlier load left in a folder of its own
      // are replaced with the rest; the install puts the whole snapshot there.
      staging.install(folder);
    }
    auto model = lm::LanguageModel::load(folder);
    return {std::make_shared<LocalContainer>(std::move(model)), folder};
  }

  // Frees buffers MLX keeps for reuse; arrays still in use are not affected.
  void clearBufferCache() override { mlx::core::clear_cache(); }
};

}  // namespace

LocalModelRunner::LocalModelRunner(std::shared_ptr<lm::LanguageModel> model, lm::SamplingOptions base)
    : model_(std::move(model)), base_(base) {}

ChatResult LocalModelRunner::runChat(const std::vector<ChatMessage>& messages, float temperature, std::int64_t maxTokens,
                                     const std::optional<std::string>& customChatTemplate, const TokenCallback& onToken,
                                     std::stop_token stop) {
  say("[ModelRunner] runChat called with " + std::to_string(messages.size()) +
      " messages, customTemplate=" + (customChatTemplate ? "true" : "false"));
  runnerLog().debug("Running chat completion with %ld messages", static_cast<long>(messages.size()));
  nlohmann::ordered_json chat = nlohmann::ordered_json::array();
  for (const auto& m : messages) chat.push_back({{"role", m.role}, {"content", m.content}});
  say("[ModelRunner] Converted messages to MLX format");
  say("[ModelRunner] Set up generation parameters: temp=" + shortestFloat(temperature) + ", topP=0.9");

  // Logs and returns the error instead of throwing it, so the throw stays visible at each call.
  auto fail = [](const std::string& description) -> ModelPoolError {
    say("[ModelRunner] Inference error: " + description);
    runnerLog().error("Inference error: %s", description);
    return ModelPoolError::inferenceError(description);
  };

  // Held until the method returns, because generation uses the model throughout; onToken therefore
  // runs with it held.
  auto lock = model_->lock();
  std::vector<int> prompt;
  try {
    if (customChatTemplate) {
      say("[ModelRunner] Using custom chat template to prepare input...");
      prompt = model_->promptTokens(chat, customChatTemplate);
    } else {
      say("[ModelRunner] Preparing input with standard template (enable_thinking=false)...");
      // Thinking is switched off only for the standard template; a custom one gets no such
      // variable.
      prompt = model_->promptTokens(chat, std::nullopt, {{"enable_thinking", false}});
    }
  } catch (const std::exception& e) {
    throw fail(e.what());
  }
  const auto promptTokens = static_cast<std::int64_t>(prompt.size());
  say("[ModelRunner] Input prepared, promptTokens=" + std::to_string(promptTokens));
  say("[ModelRunner] Starting generation stream...");

  // A copy, so this call's settings do not leak into the next; fields not set below keep the
  // values of base_.
  lm::SamplingOptions options = base_;
  options.temperature = temperature;
  options.topP = 0.9f;
  options.repetitionPenalty = 1.1f;
  options.repetitionContext = 20;
  options.prefillStep = 512;
  // Optional so that it can be constructed inside the try and still be used after it.
  std::optional<lm::Generation> generation;
  try {
    generation.emplace(*model_, std::move(prompt), options, stop);
  } catch (const std::exception& e) {
    throw fail(e.what());
  }
  say("[ModelRunner] Got generation stream, iterating...");

  ChatResult result;
  result.promptTokens = promptTokens;
  result.finishReason = "stop";
  std::int64_t count = 0;
  try {
    while (true) {
      std::optional<std::string> piece = generation->next();
      if (!piece) {
        const lm::GenerationInfo& info = generation->info();
        say("[ModelRunner] Generation info: " + std::to_string(info.generationTokens) + " tokens");
        // When the stream ends by itself, the generator's own token count replaces the number of
        // pieces counted here.
        count = info.generationTokens;
        if (info.finishReason == "length") result.finishReason = "length";
        break;
      }
      result.output += *piece;
      ++count;
      if (onToken) onToken(*piece);
      if (count <= 5) say("[ModelRunner] Token " + std::to_string(count) + ": '" + *piece + "'");
      // Tested after the piece is appended and delivered: with a limit of 3 the third piece is
      // kept and the reason becomes "length". A limit of 0 still lets one piece through.
      if (count >= maxTokens) {
        say("[ModelRunner] Max tokens reached");
        result.finishReason = "length";
        break;
      }
    }
  } catch (const lm::GenerationCancelled&) {
    throw CancellationError();
  } catch (const CancellationError&) {
    // Passed on as it is, like ModelPoolError below; the last handler would otherwise wrap it as
    // an inference error.
    throw;
  } catch (const ModelPoolError&) {
    throw;
  } catch (const std::exception& e) {
    throw fail(e.what());
  }
  say("[ModelRunner] Generation stream completed");
  say("[ModelRunner] Chat completion finished: " + std::to_string(promptTokens) + " prompt, " + std::to_string(count) +
      " completion tokens");
  runnerLog().debug("Chat completion finished: %ld prompt tokens, %ld completion tokens", static_cast<long>(promptTokens),
                    static_cast<long>(count));
  result.completionTokens = count;
  return result;
}

// For a model that is already loaded; no folder check or download takes place.
std::shared_ptr<ModelContainer> makeLocalModelContainer(std::shared_ptr<lm::LanguageModel> model) {
  return std::make_shared<LocalContainer>(std::move(model));
}

std::shared_ptr<ModelLoader> makeLocalModelLoader() { return std::make_shared<LocalModelLoader>(); }

}  // namespace mirel::llm
