#pragma once
// The MLX layer kit: modules with a tree of named parameters, the common
// layers, a growing KV cache and checkpoint loading. Shared by the Whisper
// engine, the Voxtral engine and the language-model runtime.
//
// A model is a tree of Module subclasses. Each module registers its arrays and
// its children under the names the checkpoints use, so a checkpoint key is the
// dotted path to the parameter, list members counting as a path element:
//
//   struct Block : ml::Module {
//     ml::LayerNorm attn_ln{384};
//     ml::Linear query{384, 384}, key{384, 384, /*bias=*/false};
//     Block() { registerModule("attn_ln", attn_ln);
//               registerModule("attn.query", query);
//               registerModule("attn.key", key); }
//   };
//   struct Encoder : ml::Module {
//     std::vector<std::unique_ptr<Block>> blocks;
//     Encoder() { ... registerModules("blocks", blocks); }   // "blocks.3.attn.query.weight"
//   };
//
// Layers (all take activations with features last, any leading dims):
//   Linear(in, out, bias)            weight [out, in], y = x W^T + b
//   QuantizedLinear(in, out, bias, {groupSize, bits})   a Linear born quantised
//   Embedding(n, dims)               (ids) -> rows; asLinear(x) = x W^T (tied output)
//   LayerNorm(dims, eps, affine)     RMSNorm(dims, eps)
//   Conv1d(in, out, k, stride, padding, bias)   input [N, L, in], weight [out, k, in]
// Linear and Embedding are Quantizable: quantize(groupSize, bits) turns the
// layer into its affine-quantised form in place (weight becomes packed uint32,
// "scales" and "biases" appear beside it), exactly the layout of MLX's
// quantised checkpoints. ml::quantize(root, options, predicate) does so over a
// tree; quantizeWhereScales(root, weights, options) quantises exactly the
// layers whose "<path>.scales" the checkpoint carries.
//
// Loading (weight_files.h, safetensors.h, npz.h):
//   WeightMap w = ml::readWeightFiles({folder / "model.safetensors"});
//   w.erase("alignment_heads");                         // drop what is not a parameter
//   model.loadWeights(w, {.quantization = QuantizeOptions{64, 4}});
// loadWeights checks everything before it changes anything: an unknown key, a
// missing parameter (unless allowMissing) or a wrong shape or kind of dtype
// throws LoadError naming the keys. File-level faults (a header or member
// larger than its file, an unknown dtype) throw LoadError naming the file.
// safetensors.h also has a writer, for tests that build tiny checkpoints.
//
// KVCache (kv_cache.h): updateAndFetch(keys, values) on [..., T, D] arrays
// appends at offset() and returns everything cached so far; storage grows in
// pre-allocated steps. causalMask(queries, offset) gives the prefill mask.
// RotatingKVCache (rotating_kv_cache.h) keeps a sliding window of positions;
// slidingWindowMask(queries, keys, window) masks what its updates return.
//
// Arrays are lazy MLX handles: nothing is computed until mx::eval. The kit
// runs on MLX's CPU device (useCpuDevice() in runtime.h). Load weights as
// float32 (LoadOptions::floatType): Linear and Embedding::asLinear run on our
// kernels (cpu/: threaded AVX-512/AVX2/portable MLX primitives on one kernel
// pool, MIREL_THREADS threads) for quantised weights and for a few float rows,
// and on OpenBLAS for many float rows; cpu/attention.h and cpu/softmax.h serve
// attention. Quantised scales and biases may stay float16 or bfloat16
// (LoadOptions::keepQuantizationType): the quantised kernels widen them as
// they read. float16/bfloat16 products fall back to MLX's own CPU loops,
// 50-100 times slower at Whisper's shapes (bench/ml). blasLibrary() names the
// BLAS in use, for a start-up log line.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mlx/array.h"

#include "ml/quantize_options.h"

namespace mirel::ml {

namespace mx = mlx::core;

using WeightMap = std::map<std::string, mx::array>;

struct LoadOptions {
  // Parameters the weights lack keep their current values instead of failing.
  bool allowMissing = false;
  // Floating-point weights are converted to this type; packed quantised words
  // are left alone. Unset keeps each weight's stored type.
  std::optional<mx::Dtype> floatType{};
  // Layers whose "<path>.scales" is among the weights are quantised with
  // these settings before loading. Unset: a ".scales" key is an unknown key.
  std::optional<QuantizeOptions> quantization{};
  // Quantised layers' scales and biases keep their stored type (float32,
  // float16 or bfloat16) rather than taking floatType: the quantised products
  // widen them as they read, so a pass over the weights reads what the
  // checkpoint stores. The layers' outputs still come in floatType.
  bool keepQuantizationType = false;
};

class Module {
 public:
  Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  virtual ~Module() = default;

  // Every parameter below this module by dotted path, in registration order.
  std::vector<std::pair<std::string, mx::array*>> parameters();
  // The same as a map of (cheap) array handles.
  WeightMap parameterMap();
  // This module (path "") and every module below it, parents first.
  void forEachModule(const std::function<void(const std::string& path, Module&)>& visit);

  // Replaces parameters by the arrays of `weights`. Everything is checked
  // first; on LoadError no parameter has changed (layers may already have been
  // quantised, so a failed model is best discarded).
  void loadWeights(const WeightMap& weights, const LoadOptions& options = {});

  // Computes every parameter now (lazy initialisers, casts, quantisation).
  void evalParameters();

 protected:
  // `slot` must outlive the module: a member of the registering subclass.
  void registerParameter(const std::string& name, mx::array& slot);
  void unregisterParameter(const std::string& name);
  void registerModule(const std::string& name, Module& child);
  template <class M>
  void registerModules(const std::string& name, std::vector<std::unique_ptr<M>>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) registerModule(name + "." + std::to_string(i), *list[i]);
  }

 private:
  void collect(const std::string& prefix, std::vector<std::pair<std::string, mx::array*>>& out);

  std::vector<std::pair<std::string, mx::array*>> parameters_;
  std::vector<std::pair<std::string, Module*>> children_;
};

// A layer that has an affine-quantised form (Linear, Embedding).
class Quantizable {
 public:
  virtual ~Quantizable() = default;
  // Throws std::invalid_argument for unsupported settings or when the input
  // width is not a multiple of the group size.
  virtual void quantize(const QuantizeOptions& options) = 0;
  virtual bool isQuantized() const = 0;
  // The float type of the layer's outputs when its scales are kept in
  // another (LoadOptions::keepQuantizationType).
  virtual void setActivationType(mx::Dtype) {}
};

}  // namespace mirel::ml
