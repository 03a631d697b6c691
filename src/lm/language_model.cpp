/*
 * Turns a checkpoint folder into a ready chat model, and chat messages into the token ids a
 * generation starts from. Loading goes from configuration to tokenizer, weight files, quantised
 * layers, evaluated weights and chat template, and a failure in the weights or the template
 * surfaces as ModelLoadError with the path in its text. Rendering then uses the checkpoint's
 * template or one passed per call. Both kinds share the stored clock, so it has to be set before
 * the renders that depend on it.
 */
#include "lm/language_model.h"

#include <algorithm>
#include <fstream>
#include <set>

#include "ml/load_error.h"
#include "ml/quantization.h"
#include "ml/weight_files.h"

namespace mirel::lm {

namespace fs = std::filesystem;

// The index decides when it exists: a broken one throws rather than falling back to scanning the
// folder.
std::vector<fs::path> checkpointWeightFiles(const fs::path& folder) {
  const fs::path index = folder / "model.safetensors.index.json";
  std::error_code ec;
  if (fs::is_regular_file(index, ec)) {
    std::ifstream in(index, std::ios::binary);
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // check turns into a load error.
    const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.contains("weight_map") || !j["weight_map"].is_object())
      throw ModelLoadError(index.string() + ": no weight_map");
    // Many tensors map to the same shard, so the set keeps each name once and in sorted order:
    // entries b, a, b give the files a, b.
    std::set<std::string> names;
    for (auto it = j["weight_map"].begin(); it != j["weight_map"].end(); ++it) {
      if (!it.value().is_string()) throw ModelLoadError(index.string() + ": a shard name is not a string");
      const std::string shard = it.value().get<std::string>();
      // A shard is a plain file name beside the index, never a path elsewhere.
      if (shard.empty() || shard.find('/') != std::string::npos || shard.find('\\') != std::string::npos ||
          shard == "." || shard == ".." || !shard.ends_with(".safetensors"))
        throw ModelLoadError(index.string() + ": the shard name \"" + shard + "\" is not a safetensors file beside it");
      names.insert(shard);
    }
    std::vector<fs::path> files;
    for (const auto& n : names) {
      if (!fs::is_regular_file(folder / n, ec)) throw ModelLoadError((folder / n).string() + ": the shard is missing");
      files.push_back(folder / n);
    }
    return files;
  }
  std::vector<fs::path> files;
  // A folder that cannot be opened gives an empty range here and so ends in the "no .safetensors
  // weights" error below.
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().extension() == ".safetensors" && entry.is_regular_file(ec)) files.push_back(entry.path());
  // Directory order is unspecified; sorting makes the load order the same on every run.
  std::sort(files.begin(), files.end());
  if (files.empty()) throw ModelLoadError(folder.string() + ": no .safetensors weights");
  return files;
}

std::shared_ptr<LanguageModel> LanguageModel::load(const fs::path& folder) {
  auto lm = std::shared_ptr<LanguageModel>(new LanguageModel());
  // Read first, because the tokenizer and the model are both built from its values.
  const LanguageModelConfig config = LanguageModelConfig::fromFile(folder / "config.json");
  lm->tokenizer_ = Tokenizer::fromFolder(folder, config.vocabSize, config.eosTokenIds);
  lm->model_ = std::make_unique<CausalLM>(config);

  const std::vector<fs::path> files = checkpointWeightFiles(folder);
  ml::WeightMap weights;
  try {
    weights = ml::readWeightFiles(files);
  } catch (const ml::LoadError& e) {
    throw ModelLoadError(e.what());
  }
  // Tensors mlx-lm drops as well: precomputed rotary tables, and a head
  // stored beside a tied embedding.
  for (auto it = weights.begin(); it != weights.end();) {
    // erase() returns the following entry, so the iterator advances by hand only when the tensor
    // is kept.
    if (it->first.ends_with("rotary_emb.inv_freq") || (config.tieWordEmbeddings && it->first.starts_with("lm_head.")))
      it = weights.erase(it);
    else
      ++it;
  }
  const bool anyScales = std::any_of(weights.begin(), weights.end(), [](auto& w) { return w.first.ends_with(".scales"); });
  if (anyScales && !config.quantBits)
    throw ModelLoadError((folder / "config.json").string() + ": the weights are quantised but no quantization is configured");
  ml::LoadOptions options;
  options.floatType = mx::float32;
  // A decoding step reads every weight once: scales and biases as stored.
  options.keepQuantizationType = true;
  if (config.quantBits) options.quantization = ml::QuantizeOptions{*config.quantGroupSize, *config.quantBits};
  // The prefix for load errors: a single file gives its own path, three give the folder followed
  // by " (3 shards)".
  const std::string where = files.size() == 1 ? files.front().string() : folder.string() + " (" + std::to_string(files.size()) + " shards)";
  try {
    // Layers with their own bits first; loadWeights leaves quantised layers be.
    for (const auto& [path, layer] : config.quantOverrides) {
      // An override whose layer has no scales in the checkpoint is skipped, so that layer is not
      // quantised here.
      if (!weights.contains(path + ".scales")) continue;
      // The predicate matches one exact path, so a count of zero means the configuration names
      // something that cannot be quantised.
      if (ml::quantize(*lm->model_, layer, [&](const std::string& p, ml::Module&) { return p == path; }) == 0)
        throw ModelLoadError((folder / "config.json").string() + ": the quantisation names \"" + path + "\", which is not a layer");
    }
    lm->model_->loadWeights(weights, options);
  } catch (const ml::LoadError& e) {
    throw ModelLoadError(where + ": " + e.what());
  } catch (const std::invalid_argument& e) {
    throw ModelLoadError(where + ": " + e.what());
  }
  // Drops the map's references before evaluation, so arrays the model does not hold need not stay
  // in memory through it.
  weights.clear();
  // MLX streams belong to threads: compute the weights here, on the loading
  // thread, so a generation on another thread only reads them.
  lm->model_->evalParameters();
  lm->model_->fuseProjections();

  if (const auto& source = lm->tokenizer_.chatTemplate()) {
    try {
      lm->ownTemplate_.emplace(*source);
    } catch (const TemplateError& e) {
      throw ModelLoadError((folder / "tokenizer_config.json").string() + ": the chat template: " + e.what());
    }
  }
  return lm;
}

std::string LanguageModel::renderPrompt(const nlohmann::ordered_json& messages, const std::optional<std::string>& templateText,
                                        const nlohmann::ordered_json& extra, bool addGenerationPrompt) const {
  std::optional<ChatTemplate> custom;
  const ChatTemplate* t = nullptr;
  if (templateText) {
    // The optional lives at function scope because t points into it until render() returns.
    custom.emplace(*templateText);
    t = &*custom;
  } else if (ownTemplate_) {
    t = &*ownTemplate_;
  } else {
    throw TemplateError("the model has no chat template");
  }
  nlohmann::ordered_json vars = nlohmann::ordered_json::object();
  vars["messages"] = messages;
  vars["add_generation_prompt"] = addGenerationPrompt;
  vars["bos_token"] = tokenizer_.bosToken();
  vars["eos_token"] = tokenizer_.eosToken();
  // Copied last, so an extra variable replaces a standard one of the same name,
  // add_generation_prompt included.
  for (auto it = extra.begin(); it != extra.end(); ++it) vars[it.key()] = it.value();
  // Only a per-call template needs the clock here; the model's own received it in setClock().
  if (clock_ && custom) custom->setClock(clock_);
  return t->render(vars);
}

std::vector<int> LanguageModel::promptTokens(const nlohmann::ordered_json& messages,
                                             const std::optional<std::string>& templateText,
                                             const nlohmann::ordered_json& extra) const {
  return tokenizer_.encode(renderPrompt(messages, templateText, extra, true));
}

// Keeps the clock for templates built later by renderPrompt() and hands it at once to the one
// already loaded.
void LanguageModel::setClock(ChatTemplate::Clock clock) {
  clock_ = std::move(clock);
  if (ownTemplate_) ownTemplate_->setClock(clock_);
}

}  // namespace mirel::lm
