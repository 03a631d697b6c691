/*
 * Supplies a Core ML runtime that reports itself unavailable and throws from each load.
 */
#include "platform/coreml/coreml_runtime.h"

#include <stdexcept>

namespace mirel::platform::coreml {

namespace {

class NoCoreMLRuntime final : public CoreMLRuntime {
 public:
  bool available() const override { return false; }
  std::unique_ptr<CompiledModel> load(const std::filesystem::path&, ComputeUnits) override {
    throw std::runtime_error(kNoRuntimeMessage);
  }
};

}  // namespace

std::shared_ptr<CoreMLRuntime> systemRuntime() {
  // Built on the first call, once even with several threads, then shared.
  static const auto runtime = std::make_shared<NoCoreMLRuntime>();
  return runtime;
}

}  // namespace mirel::platform::coreml
