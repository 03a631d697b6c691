#pragma once
// One token a step through a loaded CausalLM without building an MLX graph:
// the same kernels the graph's operations call (quantised and few-row
// products, RMS norm, rotary turn, cached attention), run on buffers kept
// between steps, with the keys and values written into the caches in place.
// A step of a small model is mostly a few hundred tiny operations, and the
// graph's building and scheduling cost as much as their arithmetic.
//
//   Decoder d(model);                 // d.usable(): float32 weights, or
//                                     // affine-quantised ones (scales in
//                                     // float32, float16 or bfloat16)
//   std::span<float> logits = d.step(id, caches);
#include <chrono>
#include <span>
#include <vector>

#include "lm/causal_lm.h"
#include "ml/cpu/kernels.h"

namespace mirel::lm {

class Decoder {
 public:
  // Reads the model's weights in place; the model must outlive the decoder.
  explicit Decoder(const CausalLM& model);

  // False when some weight is of a kind the step cannot read in place (float
  // weights not in float32, scales of another type): the graph serves such
  // models.
  bool usable() const { return usable_; }

  // The bytes of weights one step reads: every product's (the head's
  // included) and the norms, and one row of the embedding table.
  std::size_t weightBytesPerStep() const;

  // Token `id` at position caches[0].offset() through every layer (its keys
  // and values appended to the caches), and the logits that follow it,
  // [vocab] float32, valid and writable until the next call. Throws
  // std::invalid_argument for an id outside the vocabulary, std::logic_error
  // when not usable().
  std::span<float> step(int id, KVCaches& caches);

  // Where a step's time went, summed over the steps since reset.
  struct Profile {
    double products = 0;  // the quantised or float products, the head included
    double attention = 0;
    double total = 0;
    int steps = 0;
  };
  void setProfiling(bool on) { profiling_ = on; }
  const Profile& profile() const { return profile_; }
  void resetProfile() { profile_ = {}; }

 private:
  struct Product {
    bool quantized = false;
    ml::cpu::QuantizedMatrix q{};
    const float* weight = nullptr;  // float weights [rows, cols]
    int rows = 0, cols = 0;
    const float* bias = nullptr;
  };
  struct Layer {
    const float* inputNorm;
    const float* postNorm;
    std::vector<Product> qkv;     // one joined product, or q, k and v
    Product o;
    std::vector<Product> gateUp;  // one joined product, or gate and up
    Product down;
  };

  Product product(const ml::Linear& linear);
  void run(const Product& p, const float* x, float* y);
  void embed(int id, float* out) const;

  const CausalLM& model_;
  const LanguageModelConfig& c_;
  bool usable_ = true;
  std::vector<Layer> layers_;
  const float* finalNorm_ = nullptr;
  Product head_;
  // The embedding table: float rows, or quantised ones.
  Product table_;
  std::vector<double> inverseFrequencies_;
  // Buffers of one step.
  std::vector<float> x_, normed_, qkv_, attended_, projected_, gateUp_, hiddenMlp_, logits_;
  std::vector<float> cosines_, sines_;
  bool profiling_ = false;
  Profile profile_;
};

}  // namespace mirel::lm
