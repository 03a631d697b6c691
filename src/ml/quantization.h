#pragma once
// Quantising a module tree in place.
#include <functional>
#include <string>

#include "ml/module.h"

namespace mirel::ml {

using QuantizePredicate = std::function<bool(const std::string& path, Module& module)>;

// Quantises every Quantizable layer under `root` that is not yet quantised and
// for which `predicate` holds (all of them without one). Returns how many.
// Throws std::invalid_argument naming the layer when one cannot be quantised.
int quantize(Module& root, const QuantizeOptions& options, const QuantizePredicate& predicate = {});

// Quantises exactly the layers whose "<path>.scales" is a key of `weights`.
int quantizeWhereScales(Module& root, const WeightMap& weights, const QuantizeOptions& options);

}  // namespace mirel::ml
