#pragma once
// Which instruction set the CPU kernels use. Chosen once from the CPU's
// features; tests and benchmarks force a narrower one to check every path.
#include <string>

namespace mirel::ml::cpu {

// Each level includes the ones before it. Avx512Vnni adds the byte dot
// products (VNNI) and byte permutes (VBMI) of the integer few-row kernel.
enum class Isa { Portable, Avx2, Avx512, Avx512Vnni };

// The widest the CPU (and this build) supports.
Isa bestIsa();
bool isaSupported(Isa isa);
// The one in use: bestIsa() unless forced.
Isa activeIsa();
// False (and nothing changes) when the CPU lacks it.
bool forceIsa(Isa isa);
std::string isaName(Isa isa);

}  // namespace mirel::ml::cpu
