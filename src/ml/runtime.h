#pragma once
// Where the kit's arrays are computed.

namespace mirel::ml {

// Makes MLX's CPU device the default for this process. The wheel we ship has
// no GPU backend; this also keeps a GPU build from moving work elsewhere.
void useCpuDevice();

}  // namespace mirel::ml
