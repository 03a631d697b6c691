#pragma once
// Where the kit's arrays are computed.
#include <string>

namespace mirel::ml {

// Makes MLX's CPU device the default for this process. The wheel we ship has
// no GPU backend; this also keeps a GPU build from moving work elsewhere.
// Also starts the kernel pool (cpu/kernel_pool.h) and gives OpenBLAS the same
// thread count (physical cores, or MIREL_THREADS).
void useCpuDevice();

// The file of the library whose cblas_sgemm MLX's float32 products call (see
// src/ml/CMakeLists.txt): OpenBLAS in our programs. For a start-up log line.
std::string blasLibrary();

}  // namespace mirel::ml
