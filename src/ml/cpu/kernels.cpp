/*
 * Returns the table matching activeIsa(), with the portable kernels for Isa::Portable and for a
 * value without a case.
 */
#include "ml/cpu/kernels.h"

namespace mirel::ml::cpu {

const KernelTable& kernels() {
  switch (activeIsa()) {
    case Isa::Avx512Vnni: return avx512VnniKernels();
    case Isa::Avx512: return avx512Kernels();
    case Isa::Avx2: return avx2Kernels();
    case Isa::Portable: break;
  }
  return portableKernels();
}

}  // namespace mirel::ml::cpu
