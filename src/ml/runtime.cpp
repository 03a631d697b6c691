#include "ml/runtime.h"

#include "mlx/device.h"

namespace mirel::ml {

void useCpuDevice() {
  mlx::core::set_default_device(mlx::core::Device::cpu);
}

}  // namespace mirel::ml
