#include "ml/runtime.h"

#include <cblas.h>
#include <dlfcn.h>

#include "ml/cpu/kernel_pool.h"
#include "mlx/device.h"

namespace mirel::ml {

namespace {
// As in module.cpp: programs that only use these functions keep OpenBLAS too.
[[gnu::used]] int (*const openblasAnchor)() = &openblas_get_num_threads;
}  // namespace

void useCpuDevice() {
  mlx::core::set_default_device(mlx::core::Device::cpu);
  cpu::kernelThreads();  // sizes the kernel pool and OpenBLAS together before any product runs
}

std::string blasLibrary() {
  // Resolved the way libmlx's own reference to it is: global scope, load order.
  void* symbol = dlsym(RTLD_DEFAULT, "cblas_sgemm");
  Dl_info info{};
  if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return "unknown";
  return info.dli_fname;
}

}  // namespace mirel::ml
