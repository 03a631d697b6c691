/*
 * Gives a tree of modules dotted parameter names and loads checkpoints into it. Each module holds
 * pointers to its arrays and children, not copies, so a load writes straight into the members that
 * the layers compute with. The tree walks build paths from the registered names, and loadWeights
 * matches those paths against the checkpoint's keys. It runs in a fixed order: quantise, list the
 * parameters, check them, then assign.
 */
#include "ml/module.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <stdexcept>

#include <cblas.h>

#include "mlx/ops.h"
#include "mlx/transforms.h"

#include "ml/load_error.h"
#include "ml/quantization.h"

namespace mirel::ml {

namespace {

// A reference into OpenBLAS from the file every model links, so that the
// linker's --as-needed keeps it a direct dependency of the program and it
// stays ahead of the wheel's slow BLAS (see CMakeLists.txt).
[[gnu::used]] int (*const openblasAnchor)() = &openblas_get_num_threads;

// The root has an empty path, so its entries get no leading dot.
std::string join(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "." + name;
}

std::string shapeText(const mx::Shape& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

std::string dtypeText(mx::Dtype t) {
  std::ostringstream os;
  os << t;
  return os.str();
}

// Long lists of keys are cut: the first few name the fault well enough.
void appendKeys(std::string& out, const std::string& what, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  constexpr std::size_t kShown = 8;
  if (!out.empty()) out += "; ";
  out += what + (keys.size() > 1 ? "s " : " ");
  // Ten unknown keys give eight quoted names followed by "and 2 more".
  for (std::size_t i = 0; i < keys.size() && i < kShown; ++i) out += (i ? ", '" : "'") + keys[i] + "'";
  if (keys.size() > kShown) out += " and " + std::to_string(keys.size() - kShown) + " more";
}

}  // namespace

// Registering a known name again points the existing entry at the new slot and keeps its place in
// the order, so no path appears twice within a module's own parameters.
void Module::registerParameter(const std::string& name, mx::array& slot) {
  for (auto& [n, p] : parameters_)
    if (n == name) {
      p = &slot;
      return;
    }
  parameters_.emplace_back(name, &slot);
}

void Module::unregisterParameter(const std::string& name) {
  std::erase_if(parameters_, [&](const auto& entry) { return entry.first == name; });
}

// Only the address is kept, so the child must stay where it is for as long as this tree is walked.
void Module::registerModule(const std::string& name, Module& child) {
  children_.emplace_back(name, &child);
}

// Depth first: a module's own parameters come before those of its children, and children follow in
// registration order.
void Module::collect(const std::string& prefix, std::vector<std::pair<std::string, mx::array*>>& out) {
  for (auto& [name, slot] : parameters_) out.emplace_back(join(prefix, name), slot);
  for (auto& [name, child] : children_) child->collect(join(prefix, name), out);
}

std::vector<std::pair<std::string, mx::array*>> Module::parameters() {
  std::vector<std::pair<std::string, mx::array*>> out;
  collect("", out);
  return out;
}

WeightMap Module::parameterMap() {
  WeightMap map;
  for (auto& [path, slot] : parameters()) map.emplace(path, *slot);
  return map;
}

void Module::forEachModule(const std::function<void(const std::string&, Module&)>& visit) {
  std::function<void(const std::string&, Module&)> walk = [&](const std::string& path, Module& m) {
    visit(path, m);
    for (auto& [name, child] : m.children_) walk(join(path, name), *child);
  };
  walk("", *this);
}

void Module::loadWeights(const WeightMap& weights, const LoadOptions& options) {
  if (options.quantization) {
    try {
      // This has to precede the listing of parameters: quantising adds the scales and biases slots
      // and changes the weight's shape and type, which the checks below compare with the
      // checkpoint.
      quantizeWhereScales(*this, weights, *options.quantization);
    } catch (const std::invalid_argument& e) {
      throw LoadError(e.what());
    }
  }

  auto params = parameters();
  std::set<std::string> known;
  for (auto& [path, slot] : params) known.insert(path);

  std::vector<std::string> unknown, missing;
  std::string mismatches;
  for (auto& [key, value] : weights)
    if (!known.count(key)) unknown.push_back(key);
  for (auto& [path, slot] : params) {
    auto it = weights.find(path);
    if (it == weights.end()) {
      if (!options.allowMissing) missing.push_back(path);
      continue;
    }
    const mx::array& value = it->second;
    std::string fault;
    if (value.shape() != slot->shape()) {
      fault = "shape " + shapeText(value.shape()) + ", expected " + shapeText(slot->shape());
    } else {
      // Floating types are interchangeable here, so a float16 array fits a float32 slot. Other
      // types must match exactly: packed uint32 words cannot fill a float slot even if the shapes
      // agree.
      bool bothFloat = mx::issubdtype(value.dtype(), mx::floating) && mx::issubdtype(slot->dtype(), mx::floating);
      if (!bothFloat && value.dtype() != slot->dtype())
        fault = "dtype " + dtypeText(value.dtype()) + ", expected " + dtypeText(slot->dtype());
    }
    if (!fault.empty()) mismatches += (mismatches.empty() ? "" : "; ") + ("parameter '" + path + "' has " + fault);
  }

  std::string message;
  appendKeys(message, "unknown key", unknown);
  appendKeys(message, "missing parameter", missing);
  if (!mismatches.empty()) message += (message.empty() ? "" : "; ") + mismatches;
  // Faults are gathered across the whole checkpoint and thrown together, before the first slot is
  // assigned.
  if (!message.empty()) throw LoadError(message);

  // The scales and biases that keep their stored type.
  std::set<std::string> kept;
  // Without a floatType nothing is converted below, so there is nothing to exempt.
  if (options.keepQuantizationType && options.floatType) {
    forEachModule([&](const std::string& path, Module& module) {
      auto* layer = dynamic_cast<Quantizable*>(&module);
      if (layer == nullptr || !layer->isQuantized()) return;
      for (const char* name : {"scales", "biases"}) {
        const auto it = weights.find(join(path, name));
        if (it == weights.end()) continue;
        const mx::Dtype t = it->second.dtype();
        if (t == mx::float32 || t == mx::float16 || t == mx::bfloat16) kept.insert(it->first);
      }
      // Scales left in their stored type no longer tell which type the outputs should have, so the
      // layer is told separately.
      layer->setActivationType(*options.floatType);
    });
  }

  for (auto& [path, slot] : params) {
    auto it = weights.find(path);
    if (it == weights.end()) continue;
    const mx::array& value = it->second;
    // Packed words are not floating and pass through unchanged, as do arrays already in the wanted
    // type and the kept scales and biases.
    if (options.floatType && mx::issubdtype(value.dtype(), mx::floating) && value.dtype() != *options.floatType &&
        !kept.count(path))
      *slot = mx::astype(value, *options.floatType);
    else
      *slot = value;
  }
}

// Collects the handles first so that one eval covers the whole tree.
void Module::evalParameters() {
  std::vector<mx::array> arrays;
  for (auto& [path, slot] : parameters()) arrays.push_back(*slot);
  mx::eval(arrays);
}

}  // namespace mirel::ml
