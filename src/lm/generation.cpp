#include "lm/generation.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "mlx/ops.h"
#include "mlx/transforms.h"

#include "lm/language_model.h"

namespace mirel::lm {

void applyRepetitionPenalty(std::span<float> logits, std::span<const int> recent, float penalty, int context) {
  if (penalty == 1.0f || context <= 0) return;
  const std::size_t from = recent.size() > static_cast<std::size_t>(context) ? recent.size() - static_cast<std::size_t>(context) : 0;
  // Each id once: the window sorted, duplicates dropped (no hash set per token).
  std::vector<int> ids(recent.begin() + static_cast<long>(from), recent.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (int id : ids) {
    if (id < 0 || static_cast<std::size_t>(id) >= logits.size()) continue;
    float& v = logits[static_cast<std::size_t>(id)];
    v = v > 0 ? v / penalty : v * penalty;
  }
}

namespace {

struct Candidate {
  double p;
  int id;
};

// Keeps, of the candidates `c`, the smallest set of the most probable whose
// mass reaches `need` (the one that crosses is kept), in no particular order.
// Selection rather than a sort: a nearly flat distribution keeps most of a
// large vocabulary.
void nucleus(std::vector<Candidate>& c, double need) {
  // Higher probability first; equal ones by id, so the set is the same every run.
  auto before = [](const Candidate& a, const Candidate& b) { return a.p > b.p || (a.p == b.p && a.id < b.id); };
  std::size_t lo = 0, hi = c.size();
  while (hi - lo > 64) {
    const std::size_t mid = lo + (hi - lo) / 2;
    std::nth_element(c.begin() + static_cast<long>(lo), c.begin() + static_cast<long>(mid),
                     c.begin() + static_cast<long>(hi), before);
    double mass = 0;
    for (std::size_t k = lo; k <= mid; ++k) mass += c[k].p;
    if (mass >= need) {
      hi = mid + 1;
    } else {
      need -= mass;
      lo = mid + 1;
    }
  }
  std::sort(c.begin() + static_cast<long>(lo), c.begin() + static_cast<long>(hi), before);
  double sum = 0;
  for (std::size_t k = lo; k < hi; ++k) {
    sum += c[k].p;
    if (sum >= need) {
      c.resize(k + 1);
      return;
    }
  }
  c.resize(hi);
}

}  // namespace

std::vector<int> topPCandidates(std::span<const double> probabilities, double topP) {
  std::vector<Candidate> kept;
  for (std::size_t k = 0; k < probabilities.size(); ++k)
    if (probabilities[k] > 0) kept.push_back({probabilities[k], static_cast<int>(k)});
  nucleus(kept, topP);
  std::sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
    return a.p > b.p || (a.p == b.p && a.id < b.id);
  });
  std::vector<int> ids;
  ids.reserve(kept.size());
  for (const auto& k : kept) ids.push_back(k.id);
  return ids;
}

int sampleToken(std::span<const float> logits, float temperature, float topP, std::mt19937_64& rng) {
  if (logits.empty()) return -1;
  if (temperature <= 0) return static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
  const float top = *std::max_element(logits.begin(), logits.end());
  // Tokens more than e^-40 below the best cannot matter to a top-p of at most
  // 1: they are left out rather than exponentiated.
  const float floor = top - 40.0f * temperature;
  // Weights (probabilities times their sum) in a buffer of this thread, kept
  // between tokens: a vocabulary-sized allocation per token costs more than
  // the arithmetic.
  thread_local std::vector<double> w;
  thread_local std::vector<Candidate> kept;
  w.assign(logits.size(), 0.0);
  double total = 0;
  std::size_t positive = 0;
  const float inverse = 1.0f / temperature;
  for (std::size_t k = 0; k < logits.size(); ++k) {
    if (logits[k] < floor) continue;
    total += w[k] = std::exp(static_cast<double>((logits[k] - top) * inverse));
    ++positive;
  }
  // Tokens below eps together weigh less than (1 - topP) of the total, so the
  // better ones reach topP before any of them: they can never be kept and are
  // not candidates (most of the vocabulary when the distribution is peaked).
  const double eps = topP < 1 ? 0.5 * (1 - topP) * total / static_cast<double>(positive) : 0;
  kept.clear();
  for (std::size_t k = 0; k < w.size(); ++k)
    if (w[k] > 0 && w[k] >= eps) kept.push_back({w[k], static_cast<int>(k)});
  nucleus(kept, topP * total);
  // The draw is proportional within the kept set whatever its order.
  double mass = 0;
  for (const auto& k : kept) mass += k.p;
  double r = std::uniform_real_distribution<double>(0, mass)(rng);
  for (const auto& k : kept) {
    r -= k.p;
    if (r <= 0) return k.id;
  }
  return kept.back().id;
}

namespace {

// Room for the prompt and a summary's answer from the start: growing the caches
// during a long prompt would hold two copies of them at once.
int reservedPositions(const LanguageModel& model, std::size_t prompt) {
  constexpr std::size_t kAnswer = 512;
  const auto limit = static_cast<std::size_t>(std::max(model.config().maxPositions, 0));
  return static_cast<int>(std::min(prompt + kAnswer, limit));
}

}  // namespace

Generation::Generation(const LanguageModel& model, std::vector<int> prompt, SamplingOptions options, std::stop_token stop)
    : lm_(model),
      model_(model.model()),
      options_(options),
      stop_(std::move(stop)),
      history_(std::move(prompt)),
      caches_(model.model().makeCaches(reservedPositions(model, history_.size()))),
      decoder_(model.tokenizer()),
      rng_(options.seed) {
  const int limit = model.config().maxPositions;
  if (history_.empty()) throw std::invalid_argument("The prompt is empty");
  if (static_cast<long long>(history_.size()) > limit)
    throw std::length_error("The prompt has " + std::to_string(history_.size()) + " tokens, more than the model's context of " +
                            std::to_string(limit));
  for (int id : history_)
    if (id < 0 || id >= model.config().vocabSize)
      throw std::invalid_argument("The prompt holds the token id " + std::to_string(id) + ", beyond the vocabulary");
  info_.promptTokens = static_cast<int>(history_.size());
  if (options_.prefillStep < 1) options_.prefillStep = 1;
}

int Generation::step() {
  if (stop_.stop_requested()) throw GenerationCancelled();
  const int maxPositions = lm_.config().maxPositions;
  if (!prefilled_) {
    started_ = std::chrono::steady_clock::now();
    const int total = static_cast<int>(history_.size());
    int at = 0;
    // All but the last step only fill the caches.
    while (total - at > options_.prefillStep) {
      if (stop_.stop_requested()) throw GenerationCancelled();
      const mx::array ids(history_.data() + at, {1, options_.prefillStep}, mx::int32);
      mx::eval(model_.hidden(ids, caches_));
      at += options_.prefillStep;
    }
    const mx::array ids(history_.data() + at, {1, total - at}, mx::int32);
    pendingLogits_ = model_.logits(model_.hidden(ids, caches_));
    prefilled_ = true;
  } else {
    const int last = history_.back();
    if (static_cast<int>(history_.size()) >= maxPositions) return -1;
    if (!direct_) direct_.emplace(model_);
    if (direct_->usable()) {
      // No graph: the step's own kernels on buffers kept between tokens.
      const std::span<float> v = direct_->step(last, caches_);
      applyRepetitionPenalty(v, history_, options_.repetitionPenalty, options_.repetitionContext);
      return sampleToken(v, options_.temperature, options_.topP, rng_);
    }
    const mx::array ids(&last, {1, 1}, mx::int32);
    pendingLogits_ = model_.logits(model_.hidden(ids, caches_));
  }
  mx::array logits = mx::astype(mx::reshape(*pendingLogits_, {-1}), mx::float32);
  mx::eval(logits);
  pendingLogits_.reset();
  if (info_.generationTokens == 0) {
    const auto now = std::chrono::steady_clock::now();
    info_.promptSeconds = std::chrono::duration<double>(now - started_).count();
    started_ = now;
  }
  // The step's logits are a buffer of their own: the penalty goes in place
  // rather than into a vocabulary-sized copy each token.
  if (!logits.flags().row_contiguous) logits = mx::contiguous(logits);
  mx::eval(logits);
  const std::span<float> v(logits.data<float>(), logits.size());
  applyRepetitionPenalty(v, history_, options_.repetitionPenalty, options_.repetitionContext);
  return sampleToken(v, options_.temperature, options_.topP, rng_);
}

std::optional<std::string> Generation::next() {
  while (!finished_) {
    if (prefilled_ && static_cast<int>(history_.size()) >= lm_.config().maxPositions) {
      info_.finishReason = "length";
      break;
    }
    const int id = step();
    if (id < 0) {
      info_.finishReason = "length";
      break;
    }
    if (!options_.ignoreStopIds && lm_.tokenizer().stopIds().contains(id)) {
      info_.finishReason = "stop";
      break;
    }
    history_.push_back(id);
    generated_.push_back(id);
    ++info_.generationTokens;
    std::string piece = decoder_.push(id);
    if (!piece.empty()) return piece;
  }
  if (!finished_) {
    finished_ = true;
    info_.generateSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    std::string rest = decoder_.flush();
    if (!rest.empty()) return rest;
  }
  return std::nullopt;
}

}  // namespace mirel::lm
