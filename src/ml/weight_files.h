#pragma once
// Reading checkpoints whatever their container, and loading them into a tree.
#include <filesystem>
#include <vector>

#include "ml/module.h"

namespace mirel::ml {

// Every tensor of the files (".safetensors" or ".npz", by extension) in one
// map. A key present in two files is an error naming both. Throws LoadError.
WeightMap readWeightFiles(const std::vector<std::filesystem::path>& files);

// readWeightFiles, then module.loadWeights; a LoadError names the files.
void loadWeightFiles(Module& module, const std::vector<std::filesystem::path>& files,
                     const LoadOptions& options = {});

}  // namespace mirel::ml
