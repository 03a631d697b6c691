#pragma once
// Reading checkpoints whatever their container, and loading them into a tree.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ml/module.h"

namespace mirel::ml {

// What a tensor name found in two files means: a damaged checkpoint, or
// (for checkpoints shipped with a patch file after the main one) a newer
// value that replaces the older.
enum class DuplicateTensors { reject, laterFileWins };

// Every tensor of the files (".safetensors" or ".npz", by extension) in one
// map. By default a key present in two files is an error naming both;
// with laterFileWins, `replaced` (if given) hears of each replacement.
// Throws LoadError.
using ReplacedTensor = std::function<void(const std::string& key, const std::filesystem::path& earlier,
                                          const std::filesystem::path& later)>;
WeightMap readWeightFiles(const std::vector<std::filesystem::path>& files,
                          DuplicateTensors duplicates = DuplicateTensors::reject, const ReplacedTensor& replaced = {});

// readWeightFiles, then module.loadWeights; a LoadError names the files.
void loadWeightFiles(Module& module, const std::vector<std::filesystem::path>& files,
                     const LoadOptions& options = {});

}  // namespace mirel::ml
