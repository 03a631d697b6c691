#pragma once
// numpy's .npz archives: a zip of ".npy" members (stored, or deflated by
// savez_compressed), as numpy writes them, zip64 extra fields included. The
// zip is read here with zlib; each member goes through MLX's .npy reader.
#include <filesystem>

#include "ml/module.h"

namespace mirel::ml {

// Member "<name>.npy" becomes key "<name>". Throws LoadError naming the file
// and the fault: not a zip, a member or directory beyond the end of the file,
// an unsupported compression, a bad checksum, a member that is not a readable
// .npy (unknown dtype, Fortran order, data shorter than its shape).
WeightMap readNpz(const std::filesystem::path& file);

}  // namespace mirel::ml
