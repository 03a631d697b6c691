// The tile kernels in plain C++ (the compiler vectorises what it can).
#include "ml/cpu/tile_kernels.h"

namespace mirel::ml::cpu {
namespace {

// Four floats handled by plain loops, under the same names as the AVX versions. V and NV must be
// declared before the include, whose text is compiled against them.
struct V {
  static constexpr int W = 4;
  struct F {
    float v[W];
  };
  static F zero() { return set1(0.0f); }
  static F set1(float x) {
    F r;
    for (float& e : r.v) e = x;
    return r;
  }
  static F load(const float* p) {
    F r;
    for (int i = 0; i < W; ++i) r.v[i] = p[i];
    return r;
  }
  static void store(float* p, const F& x) {
    for (int i = 0; i < W; ++i) p[i] = x.v[i];
  }
  // Multiplies and adds as separate operations, so last bits may differ from the fused AVX
  // versions.
  static F fma(const F& x, const F& y, const F& z) {
    F r;
    for (int i = 0; i < W; ++i) r.v[i] = x.v[i] * y.v[i] + z.v[i];
    return r;
  }
};

constexpr int NV = 2;
#include "ml/cpu/tile_kernels_body.inc"

}  // namespace

const TileKernels& portableTileKernels() { return kTable; }

}  // namespace mirel::ml::cpu
