/*
 * Finds out whether MLX can really compute here by running a sum with a known answer on its
 * default device, and reads the system's name from its release file. The probe turns standard
 * exceptions into a failed outcome with their text, so a caller only inspects the result.
 */
#include "app/core/gpu_preflight.h"

#include <exception>
#include <fstream>
#include <string>
#include <variant>

#include "mlx/device.h"
#include "mlx/mlx.h"

namespace mirel::app {

namespace {

std::string describe(const mlx::core::Device& device) {
  std::string text = device.type == mlx::core::Device::DeviceType::gpu ? "gpu" : "cpu";
  text += ":" + std::to_string(device.index);
  try {
    const auto& info = mlx::core::device_info(device);
    auto it = info.find("device_name");
    if (it != info.end()) {
      if (const auto* name = std::get_if<std::string>(&it->second)) text += " (" + *name + ")";
    }
  } catch (const std::exception&) {
    // Some backends describe nothing; the type and index suffice.
  }
  return text;
}

}  // namespace

GpuProbeResult probeMlx() {
  GpuProbeResult result;
  try {
    const mlx::core::Device& device = mlx::core::default_device();
    // Named before the availability check, so a noDevice result still says which device was meant.
    result.device = describe(device);
    if (!mlx::core::is_available(device)) {
      result.outcome = GpuProbeResult::Outcome::noDevice;
      return result;
    }
    auto a = mlx::core::arange(0.0, 4.0, 1.0, mlx::core::float32, device);
    auto b = mlx::core::sum(mlx::core::multiply(a, a), false, device);
    // MLX builds arrays lazily, so nothing has been computed until this call. The squares of 0, 1,
    // 2 and 3 add up to 14, which a float holds exactly.
    mlx::core::eval(b);
    const float value = b.item<float>();
    if (value != 14.0f) {
      result.outcome = GpuProbeResult::Outcome::failedToStart;
      result.error = "a test computation gave " + std::to_string(value) + " instead of 14";
    }
  } catch (const std::exception& e) {
    result.outcome = GpuProbeResult::Outcome::failedToStart;
    result.error = e.what();
  }
  return result;
}

std::string operatingSystemName() {
  std::ifstream in("/etc/os-release");
  std::string line, name;
  auto valueOf = [](const std::string& l, std::size_t prefix) {
    std::string v = l.substr(prefix);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  };
  while (std::getline(in, line)) {
    // PRETTY_NAME ends the search at once, while NAME is only remembered because PRETTY_NAME may
    // still follow.
    if (line.rfind("PRETTY_NAME=", 0) == 0) return valueOf(line, 12);
    if (line.rfind("NAME=", 0) == 0) name = valueOf(line, 5);
  }
  return name.empty() ? "Linux" : name;
}

}  // namespace mirel::app
