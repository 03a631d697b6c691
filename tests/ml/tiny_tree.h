#pragma once
// A small generic module tree whose parameter paths match the .npz fixtures
// made by tests/fixtures/ml/make_npz_fixtures.py.
#include <memory>
#include <string>
#include <vector>

#include "ml/conv1d.h"
#include "ml/embedding.h"
#include "ml/layer_norm.h"
#include "ml/linear.h"
#include "ml/rms_norm.h"

namespace mirel::ml::testing {

struct TinyBlock : Module {
  LayerNorm ln{64};
  Linear query{64, 8}, key{64, 8, /*bias=*/false};
  Conv1d conv{4, 8, 3, 1, 1};
  TinyBlock() {
    registerModule("ln", ln);
    registerModule("attn.query", query);
    registerModule("attn.key", key);
    registerModule("conv", conv);
  }
};

struct TinyTree : Module {
  Embedding embed{16, 64};
  std::vector<std::unique_ptr<TinyBlock>> blocks;
  RMSNorm norm{64};
  Linear head{64, 16};
  TinyTree() {
    registerModule("embed", embed);
    for (int i = 0; i < 2; ++i) blocks.push_back(std::make_unique<TinyBlock>());
    registerModules("blocks", blocks);
    registerModule("norm", norm);
    registerModule("head", head);
  }
};

// The fixture's tensors in the generator's order (its k).
inline const std::vector<std::string>& fixtureKeys() {
  static const std::vector<std::string> keys = {
      "embed.weight",
      "blocks.0.ln.weight", "blocks.0.ln.bias", "blocks.0.attn.query.weight", "blocks.0.attn.query.bias",
      "blocks.0.attn.key.weight", "blocks.0.conv.weight", "blocks.0.conv.bias",
      "blocks.1.ln.weight", "blocks.1.ln.bias", "blocks.1.attn.query.weight", "blocks.1.attn.query.bias",
      "blocks.1.attn.key.weight", "blocks.1.conv.weight", "blocks.1.conv.bias",
      "norm.weight", "head.weight", "head.bias"};
  return keys;
}

// Element i of fixture tensor k, as the generator computes it before the cast.
inline double fixtureValue(std::size_t i, int k) {
  return static_cast<double>((i * 37) % 101) / 101.0 - 0.5 + 0.001 * k;
}

}  // namespace mirel::ml::testing
