#pragma once
// Reading checkpoints whatever their container, and loading them into a tree.
#include <filesystem>
#include <vector>

#include "ml/module.h"

namespace mirel::ml {

// What a tensor name found in two files means: a damaged checkpoint, or
// (for checkpoints shipped with a patch file after the main one) a newer
// value that replaces the older.
enum class DuplicateTensors { reject, laterFileWins };

// Every tensor of the files (".safetensors" or ".npz", by extension) in one
// map. By default a key present in two files is an error naming both.
// Throws LoadError.
WeightMap readWeightFiles(const std::vector<std::filesystem::path>& files,
                          DuplicateTensors duplicates = DuplicateTensors::reject);

// readWeightFiles, then module.loadWeights; a LoadError names the files.
void loadWeightFiles(Module& module, const std::vector<std::filesystem::path>& files,
                     const LoadOptions& options = {});

}  // namespace mirel::ml
