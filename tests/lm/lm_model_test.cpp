// The Llama and Qwen2 decoders against a float64 reference written as plain
// loops, checkpoint faults, and generation with its sampler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <thread>

#include "mlx/ops.h"
#include "mlx/transforms.h"

#include "lm/generation.h"
#include "lm/language_model.h"
#include "ml/safetensors.h"
#include "support/naive_ops.h"
#include "support/temp_env.h"
#include "support/tiny_lm.h"

namespace mirel::lm {
namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using test::naive::Matrix;

// Llama 3's bands as the reference code states them.
std::vector<double> referenceFrequencies(const test::TinyLmOptions& o) {
  // Each pair of channels in a head shares one rotation frequency, so a head of width d needs d /
  // 2 of them. The first is 1, and they fall towards 1 / ropeTheta.
  const int d = o.hidden / o.heads;
  std::vector<double> inv;
  for (int i = 0; i < d / 2; ++i) {
    double f = 1.0 / std::pow(o.ropeTheta, 2.0 * i / d);
    if (o.family == "llama" && o.llama3Scaling) {
      // With these constants the band edges are wavelengths of 64 / 1 = 64 and 64 / 4 = 16
      // positions. Longer than 64 is slowed by the factor 8, shorter than 16 stays as it is, and
      // the range between is blended.
      const double factor = 8, low = 1, high = 4, original = 64;
      const double wavelen = 2 * M_PI / f;
      if (wavelen > original / low) {
        f = f / factor;
      } else if (wavelen >= original / high) {
        // The blend meets both neighbours without a jump: at wavelength 16 smooth is 1 and f is
        // unchanged, at 64 it is 0 and f is divided by 8. At 32 it is (2 - 1) / 3, so f becomes
        // 2/3 * f/8 + 1/3 * f, about 0.417 f.
        const double smooth = (original / wavelen - low) / (high - low);
        f = (1 - smooth) * f / factor + smooth * f;
      }
    }
    inv.push_back(f);
  }
  return inv;
}

std::vector<double> vec(const ml::WeightMap& w, const std::string& key) { return test::naive::values(w.at(key)); }

// Logits [tokens, vocab] of the plain-loop model.
Matrix referenceLogits(const test::TinyLmOptions& o, const std::vector<int>& ids) {
  // The weights are made from the options, not taken from a loaded LanguageModel, so a fault in
  // loading shows up as a difference in the logits.
  const ml::WeightMap w = test::naive::floatWeights(test::tinyLmCheckpoint(o), o.groupSize, o.bits);
  const bool llama = o.family == "llama";
  const double eps = llama ? 1e-5 : 1e-6;
  const Matrix embed = test::naive::toMatrix(mx::astype(w.at("model.embed_tokens.weight"), mx::float32));
  Matrix x(static_cast<int>(ids.size()), o.hidden);
  // Row t of x starts as the embedding row of token t, so each id must be a valid row number.
  for (std::size_t t = 0; t < ids.size(); ++t)
    for (int c = 0; c < o.hidden; ++c) x.at(static_cast<int>(t), c) = embed.at(ids[t], c);
  const auto inv = referenceFrequencies(o);
  const int d = o.hidden / o.heads;
  auto mat = [&](const std::string& k) { return test::naive::toMatrix(mx::astype(w.at(k), mx::float32)); };
  // Each layer normalises its input before use and adds its output back onto x. The order matters:
  // the second norm must see x with the attention output already added.
  for (int l = 0; l < o.layers; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    const Matrix h = test::naive::rmsNorm(x, vec(w, p + "input_layernorm.weight"), eps);
    std::vector<double> bq, bk, bv;
    // Qwen2 has biases on q, k and v but not on the output projection. The commas put all three
    // assignments under the one if; for Llama the vectors stay empty and null is passed instead.
    if (!llama) bq = vec(w, p + "self_attn.q_proj.bias"), bk = vec(w, p + "self_attn.k_proj.bias"), bv = vec(w, p + "self_attn.v_proj.bias");
    Matrix q = test::naive::linear(h, mat(p + "self_attn.q_proj.weight"), llama ? nullptr : &bq);
    Matrix k = test::naive::linear(h, mat(p + "self_attn.k_proj.weight"), llama ? nullptr : &bk);
    const Matrix v = test::naive::linear(h, mat(p + "self_attn.v_proj.weight"), llama ? nullptr : &bv);
    // Queries and keys are rotated, values are not. There is no cache or offset here: the
    // reference computes the whole sequence from its first token in every call.
    test::naive::ropeHalfSplit(q, o.heads, d, inv);
    test::naive::ropeHalfSplit(k, o.kvHeads, d, inv);
    // The mask lets token i see itself and the tokens before it. Row i therefore does not depend
    // on later tokens, which is why feeding the model in chunks can be compared with one pass.
    const Matrix a = test::naive::attention(q, k, v, o.heads, o.kvHeads, [](int i, int j) { return j <= i; });
    test::naive::addInPlace(x, test::naive::linear(a, mat(p + "self_attn.o_proj.weight")));
    const Matrix h2 = test::naive::rmsNorm(x, vec(w, p + "post_attention_layernorm.weight"), eps);
    Matrix g = test::naive::linear(h2, mat(p + "mlp.gate_proj.weight"));
    const Matrix u = test::naive::linear(h2, mat(p + "mlp.up_proj.weight"));
    // The gate branch goes through SiLU and scales the up branch element by element, before the
    // projection back to the model's width.
    for (std::size_t i = 0; i < g.v.size(); ++i) g.v[i] = test::naive::silu(g.v[i]) * u.v[i];
    test::naive::addInPlace(x, test::naive::linear(g, mat(p + "mlp.down_proj.weight")));
  }
  x = test::naive::rmsNorm(x, vec(w, "model.norm.weight"), eps);
  // A tied model has no head tensor of its own and uses the embedding matrix as its output
  // projection.
  return test::naive::linear(x, o.tied ? embed : mat("lm_head.weight"));
}

// Feeds ids in chunks of the given sizes through one set of caches and joins the logits in order.
// The sizes must not add up to more than ids holds, as nothing checks this: {4, 4, 1} over nine
// ids reads 0-3, 4-7 and 8.
Matrix modelLogits(const LanguageModel& lm, const std::vector<int>& ids, const std::vector<int>& steps) {
  KVCaches caches = lm.model().makeCaches();
  std::vector<mx::array> parts;
  std::size_t at = 0;
  for (int n : steps) {
    const mx::array chunk(ids.data() + at, {1, n}, mx::int32);
    parts.push_back(lm.model().logits(lm.model().hidden(chunk, caches), n));
    at += static_cast<std::size_t>(n);
  }
  mx::array all = mx::concatenate(parts, 1);
  // The joined array is [1, tokens, vocab]; the batch axis of one is dropped to give a row for
  // each token.
  return test::naive::toMatrix(mx::reshape(all, {all.shape(1), all.shape(2)}));
}

// Walks the entries of a and reads b at the same places, so the two must have the same shape.
double maxDiff(const Matrix& a, const Matrix& b) {
  double m = 0;
  for (std::size_t i = 0; i < a.v.size(); ++i) m = std::max(m, std::fabs(a.v[i] - b.v[i]));
  return m;
}

// Tests that split this prompt use chunk sizes adding up to nine, so keep them in step if its
// length changes.
const std::vector<int> kNine = {5, 77, 300, 12, 260, 99, 1, 250, 42};

TEST(LmForward, BothFamiliesMatchTheReference) {
  test::TempDir dir;
  for (const auto& o : {test::tinyLlama(), test::tinyQwen2()}) {
    SCOPED_TRACE(o.family);
    test::writeTinyLm(dir.path() / o.family, o);
    const auto lm = LanguageModel::load(dir.path() / o.family);
    const Matrix want = referenceLogits(o, kNine);
    const Matrix got = modelLogits(*lm, kNine, {9});
    // The shape is settled before maxDiff runs, since that compares entries without checking
    // sizes.
    ASSERT_EQ(got.rows, 9);
    ASSERT_EQ(got.cols, o.vocab);
    // This bound is wider than those below because it sets the model's arithmetic against a
    // float64 reference; the others compare the model with itself.
    EXPECT_LT(maxDiff(got, want), 2e-3);
    // Steps of 4, and 5 then single tokens, give the same as one pass.
    EXPECT_LT(maxDiff(modelLogits(*lm, kNine, {4, 4, 1}), got), 1e-4);
    EXPECT_LT(maxDiff(modelLogits(*lm, kNine, {5, 1, 1, 1, 1}), got), 1e-4);
  }
}

TEST(LmForward, LongStepsThroughTheMatrixPathAgreeWithSingleSteps) {
  test::TempDir dir;
  const auto o = test::tinyLlama();
  test::writeTinyLm(dir.path() / "m", o);
  const auto lm = LanguageModel::load(dir.path() / "m");
  std::vector<int> ids;
  // The ids are 11, 48, 85 and so on, wrapping at 360. As 37 and 360 share no factor, none of the
  // 48 repeats.
  for (int i = 0; i < 48; ++i) ids.push_back((i * 37 + 11) % 360);
  const Matrix whole = modelLogits(*lm, ids, {48});
  EXPECT_LT(maxDiff(modelLogits(*lm, ids, {20, 20, 8}), whole), 1e-3);
  EXPECT_LT(maxDiff(whole, referenceLogits(o, ids)), 3e-3);
}

TEST(LmForward, ShardedEqualsSingleFile) {
  test::TempDir dir;
  auto o = test::tinyQwen2();
  test::writeTinyLm(dir.path() / "one", o);
  o.shards = true;
  test::writeTinyLm(dir.path() / "two", o);
  // Without this check the test would still pass if both folders held a single file.
  ASSERT_TRUE(fs::exists(dir.path() / "two" / "model.safetensors.index.json"));
  const auto a = LanguageModel::load(dir.path() / "one");
  const auto b = LanguageModel::load(dir.path() / "two");
  // The same weights go through the same operations, so the match is exact, with no tolerance.
  EXPECT_EQ(maxDiff(modelLogits(*a, kNine, {9}), modelLogits(*b, kNine, {9})), 0.0);
}

TEST(LmForward, BrokenCheckpointsFailNamingFileAndReason) {
  struct Case {
    std::string name;
    // Damages a folder that has just been written as a valid model, so the one change is what the
    // load must fail on. Each string in expect must then occur in the error message.
    std::function<void(const fs::path&)> breakIt;
    std::vector<std::string> expect;
  };
  // Reads all tensors, edits the map and writes the file again, so its header agrees with the
  // edited tensors and the fault is in the model's content, not in the file format.
  auto rewrite = [](const fs::path& folder, const std::function<void(ml::WeightMap&)>& edit) {
    auto w = ml::readSafetensors(folder / "model.safetensors").tensors;
    edit(w);
    ml::writeSafetensors(folder / "model.safetensors", w);
  };
  // A merge patch goes into nested objects: new bits replace the old ones and the rest of the
  // config stays. A patch for model.embed_tokens is added beside the general quantisation
  // settings. The temporary stream closes at the end of its statement, so the file is complete
  // before the load.
  auto patchConfig = [](const fs::path& folder, const nlohmann::json& patch) {
    std::ifstream in(folder / "config.json");
    nlohmann::json c = nlohmann::json::parse(in);
    c.merge_patch(patch);
    std::ofstream(folder / "config.json") << c.dump();
  };
  const std::vector<Case> cases = {
      {"missing tensor", [&](const fs::path& f) { rewrite(f, [](auto& w) { w.erase("model.norm.weight"); }); },
       {"model.safetensors", "model.norm.weight"}},
      {"unknown tensor", [&](const fs::path& f) { rewrite(f, [](auto& w) { w.insert_or_assign("model.extra.weight", mx::zeros({2})); }); },
       {"model.safetensors", "model.extra.weight"}},
      {"misshapen tensor",
       [&](const fs::path& f) { rewrite(f, [](auto& w) { w.insert_or_assign("model.norm.weight", mx::zeros({63}, mx::bfloat16)); }); },
       {"model.safetensors", "model.norm.weight"}},
      {"header beyond file",
       [](const fs::path& f) {
         std::ofstream out(f / "model.safetensors", std::ios::binary);
         // A safetensors file opens with the length of its header in eight bytes. This one
         // announces 1048576 bytes and has two.
         const std::uint64_t n = 1 << 20;
         out.write(reinterpret_cast<const char*>(&n), 8);
         out << "{}";
       },
       {"model.safetensors"}},
      {"unsupported bits", [&](const fs::path& f) { patchConfig(f, {{"quantization", {{"bits", 7}, {"group_size", 64}}}}); },
       {"config.json", "quantisation"}},
      {"group size disagrees", [&](const fs::path& f) { patchConfig(f, {{"quantization", {{"bits", 4}, {"group_size", 32}}}}); },
       {"model.safetensors"}},
      {"unsupported bits of one layer",
       [&](const fs::path& f) { patchConfig(f, {{"quantization", {{"model.embed_tokens", {{"bits", 7}, {"group_size", 64}}}}}}); },
       {"config.json", "model.embed_tokens"}},
      {"bits of one layer disagree with its weights",
       [&](const fs::path& f) { patchConfig(f, {{"quantization", {{"model.embed_tokens", {{"bits", 8}, {"group_size", 64}}}}}}); },
       {"model.safetensors", "model.embed_tokens.weight"}},
      {"heads do not share", [&](const fs::path& f) { patchConfig(f, {{"num_key_value_heads", 3}}); }, {"config.json", "key/value heads"}},
      {"vocabulary beyond the embedding", [&](const fs::path& f) { patchConfig(f, {{"vocab_size", 100}}); },
       {"tokenizer.json", "embedding rows"}},
      {"unknown family", [&](const fs::path& f) { patchConfig(f, {{"model_type", "gpt2"}}); }, {"config.json", "gpt2"}},
      {"shard outside the folder",
       [](const fs::path& f) {
         // The folder still holds its valid single file, so this row also requires the index to be
         // read in preference to it.
         std::ofstream(f / "model.safetensors.index.json") << R"({"weight_map": {"a": "../model.safetensors"}})";
       },
       {"model.safetensors.index.json", "not a safetensors file beside it"}},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / c.name;
    test::writeTinyLm(folder, test::tinyLlama());
    c.breakIt(folder);
    try {
      LanguageModel::load(folder);
      // Records the failure and goes on to the next row. An exception of another type is not
      // caught here and ends the whole test.
      ADD_FAILURE() << "loaded";
    } catch (const ModelLoadError& e) {
      for (const auto& part : c.expect) EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  }
}

// ---- generation ---------------------------------------------------------

int argmaxRow(const Matrix& m, int row) {
  // The strict comparison gives a tie to the lowest id.
  int best = 0;
  for (int c = 1; c < m.cols; ++c)
    if (m.at(row, c) > m.at(row, best)) best = c;
  return best;
}

TEST(LmGeneration, GreedyFollowsTheReferenceArgmax) {
  test::TempDir dir;
  auto o = test::tinyQwen2();
  test::writeTinyLm(dir.path() / "m", o);
  const auto lm = LanguageModel::load(dir.path() / "m");
  SamplingOptions s;
  // Temperature 0 picks the largest logit, a penalty of 1 leaves logits unchanged, and ignoring
  // stop ids keeps the run from ending early. All three are needed for a plain argmax to predict
  // the tokens.
  s.temperature = 0;
  s.repetitionPenalty = 1.0f;
  s.ignoreStopIds = true;
  Generation g(*lm, kNine, s);
  // Calls and tokens are counted apart: next() may return false here only once eight tokens exist,
  // and the loop below tops up if eight calls gave fewer. Tokens past the eighth are not compared.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(g.next() || g.generated().size() == 8u);
  while (g.generated().size() < 8 && g.next()) {
  }
  std::vector<int> ids = kNine;
  for (std::size_t i = 0; i < 8; ++i) {
    // The reference runs again over the whole sequence so far, and its last row predicts the next
    // token: row 8 of nine ids gives token 0, row 9 of ten gives token 1.
    const Matrix ref = referenceLogits(o, ids);
    const int want = argmaxRow(ref, ref.rows - 1);
    ASSERT_EQ(g.generated().at(i), want) << "token " << i;
    ids.push_back(want);
  }
}

// The kept set of a large, nearly flat distribution (what random weights
// give) equals the plain answer: sort everything, keep until topP is reached.
TEST(LmSampler, TopPOverALargeFlatDistributionMatchesAFullSort) {
  std::mt19937_64 rng(7);
  // Weights between 0.5 and 1 keep the largest probability within about twice the smallest, so a
  // large share of the tokens is needed to reach topP.
  std::uniform_real_distribution<double> u(0.5, 1.0);
  for (const std::size_t n : {std::size_t{3}, std::size_t{65}, std::size_t{1000}, std::size_t{151936}}) {
    std::vector<double> p(n);
    double total = 0;
    for (double& x : p) total += x = u(rng);
    for (double& x : p) x /= total;
    // Zeroing after the division leaves the sum a little under 1. With topP 1.0 the reference loop
    // then never reaches its target and ends at the zero entry, having kept all the others.
    if (n > 3) p[n / 2] = 0;  // a token below the floor is never kept
    for (const double topP : {0.0, 0.3, 0.9, 1.0}) {
      std::vector<int> order(n);
      std::iota(order.begin(), order.end(), 0);
      // Equal probabilities are ordered by id, so there is one correct order and the lists can be
      // compared place by place.
      std::sort(order.begin(), order.end(), [&](int a, int b) { return p[a] > p[b] || (p[a] == p[b] && a < b); });
      std::vector<int> want;
      double sum = 0;
      for (int id : order) {
        if (p[static_cast<std::size_t>(id)] <= 0) break;
        want.push_back(id);
        sum += p[static_cast<std::size_t>(id)];
        // The test comes after the token is added, so the one that crosses topP is kept, and topP
        // 0.0 still keeps one token.
        if (sum >= topP) break;
      }
      const std::vector<int> got = topPCandidates(p, topP);
      // Rounding of the running sums may move the crossing by one token.
      ASSERT_LE(std::max(got.size(), want.size()) - std::min(got.size(), want.size()), 1u) << n << " " << topP;
      const std::size_t common = std::min(got.size(), want.size());
      EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(common), want.begin())) << n << " " << topP;
    }
  }
}

TEST(LmSampler, Table) {
  std::vector<double> p = {0.05, 0.3, 0.5, 0.15};
  EXPECT_EQ(topPCandidates(p, 0.9), (std::vector<int>{2, 1, 3}));
  EXPECT_EQ(topPCandidates(p, 0.5), (std::vector<int>{2}));

  std::vector<float> logits = {2.0f, -1.0f, 0.5f, 3.0f};
  std::vector<int> recent;
  recent.push_back(3);  // 21 tokens back: outside the window
  for (int i = 0; i < 20; ++i) recent.push_back(i % 2 == 0 ? 0 : 1);
  applyRepetitionPenalty(logits, recent, 1.1f, 20);
  EXPECT_NEAR(logits[0], 2.0f / 1.1f, 1e-6);  // 1.818, once despite ten repeats
  // A positive logit is divided by the penalty and a negative one multiplied, so both move down:
  // -1.0 becomes -1.1.
  EXPECT_NEAR(logits[1], -1.1f, 1e-6);
  EXPECT_EQ(logits[2], 0.5f);
  EXPECT_EQ(logits[3], 3.0f);

  std::mt19937_64 rng(1);
  const std::vector<float> peaked = {0.0f, 5.0f, 0.0f};
  EXPECT_EQ(sampleToken(peaked, 0.0f, 0.9f, rng), 1);
  // At temperature 1 the kept set of {0.5, 0.3, 0.15, 0.05} never yields the last.
  const std::vector<float> spread = {std::log(0.5f), std::log(0.3f), std::log(0.15f), std::log(0.05f)};
  std::map<int, int> seen;
  // The logits are logarithms of the probabilities, so softmax gives these back. The first three
  // sum to 0.95, past 0.9, which shuts out the last. Drawn in proportion, 2000 samples split into
  // about 1053, 632 and 316, far enough apart for the order checks below.
  for (int i = 0; i < 2000; ++i) ++seen[sampleToken(spread, 1.0f, 0.9f, rng)];
  EXPECT_EQ(seen.count(3), 0u);
  EXPECT_GT(seen[0], seen[1]);
  EXPECT_GT(seen[1], seen[2]);
  EXPECT_GT(seen[2], 0);
}

// GoogleTest builds a new fixture for each test, so each has its own folder and model and may
// change the files. Members are destroyed in reverse order, so lm_ releases the model before dir_
// goes.
class TinyGeneration : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeTinyLm(dir_.path() / "m", test::tinyLlama());
    lm_ = LanguageModel::load(dir_.path() / "m");
  }
  test::TempDir dir_;
  std::shared_ptr<LanguageModel> lm_;
};

TEST_F(TinyGeneration, StopIdEndsWithoutAPiece) {
  SamplingOptions s;
  s.temperature = 0;
  s.ignoreStopIds = true;
  // A greedy run finds out which token comes first; the second run, with the same prompt and
  // temperature, must arrive at the same one.
  Generation probe(*lm_, kNine, s);
  ASSERT_TRUE(probe.next());
  const int first = probe.generated().at(0);
  // Make that first greedy token a stop id through the generation config.
  std::ofstream(dir_.path() / "m" / "generation_config.json") << nlohmann::json{{"eos_token_id", first}}.dump();
  // The model is loaded again because lm_ was loaded before the generation config was written.
  const auto lm = LanguageModel::load(dir_.path() / "m");
  s.ignoreStopIds = false;
  Generation g(*lm, kNine, s);
  EXPECT_FALSE(g.next());
  EXPECT_EQ(g.info().finishReason, "stop");
  // The stop token ends the run without being counted as generated.
  EXPECT_EQ(g.info().generationTokens, 0);
}

TEST_F(TinyGeneration, StopRequestEndsWithinOneStep) {
  std::stop_source stop;
  SamplingOptions s;
  s.ignoreStopIds = true;
  Generation g(*lm_, kNine, s, stop.get_token());
  // One step must succeed first, so that the stop request meets a generation already under way.
  ASSERT_TRUE(g.next());
  const std::size_t before = g.generated().size();
  stop.request_stop();
  // Cancelling throws, unlike a normal end, where next() returns false. The cancelled call adds no
  // token.
  EXPECT_THROW(g.next(), GenerationCancelled);
  EXPECT_EQ(g.generated().size(), before);
}

TEST_F(TinyGeneration, ContextLimits) {
  SamplingOptions s;
  s.ignoreStopIds = true;
  // One token over the limit of 256: the constructor itself refuses it, and the message must give
  // both numbers.
  std::vector<int> tooLong(257, 5);
  try {
    Generation g(*lm_, tooLong, s);
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_NE(std::string(e.what()).find("257"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("256"), std::string::npos);
  }
  // A prompt of 250 leaves room for 256 - 250 = 6 tokens, after which the run ends with the reason
  // "length".
  std::vector<int> nearly(250, 5);
  Generation g(*lm_, nearly, s);
  while (g.next()) {
  }
  EXPECT_EQ(g.info().finishReason, "length");
  EXPECT_EQ(g.info().generationTokens, 6);
}

TEST_F(TinyGeneration, TwoModelsOnTwoThreadsMatchTheirSingleRuns) {
  test::writeTinyLm(dir_.path() / "q", test::tinyQwen2());
  const auto qwen = LanguageModel::load(dir_.path() / "q");
  SamplingOptions s;
  // Tokens are sampled here, not greedy, so the comparisons also need every run with the same
  // options to draw the same random numbers.
  s.temperature = 0.7f;
  s.ignoreStopIds = true;
  auto run = [&](const LanguageModel& lm) {
    Generation g(lm, kNine, s);
    while (g.generated().size() < 12 && g.next()) {
    }
    // The lambda returns by value, so the tokens are copied out before g is destroyed.
    return g.generated();
  };
  // Both baselines are finished before any thread starts. Each thread then writes to its own
  // vector, which is read after the join, so no lock is needed.
  const auto llamaAlone = run(*lm_), qwenAlone = run(*qwen);
  std::vector<int> a, b;
  std::thread t1([&] { a = run(*lm_); });
  std::thread t2([&] { b = run(*qwen); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, llamaAlone);
  EXPECT_EQ(b, qwenAlone);
}

}  // namespace
}  // namespace mirel::lm
