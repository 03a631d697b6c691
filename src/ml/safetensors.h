#pragma once
// The safetensors format: an 8-byte little-endian header length, a JSON
// header mapping each tensor name to {dtype, shape, data_offsets} (plus an
// optional "__metadata__" object of strings), then the raw little-endian data.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ml/module.h"

namespace mirel::ml {

struct SafetensorsContents {
  WeightMap tensors;
  std::map<std::string, std::string> metadata;
};

// Reads every tensor into memory. Throws LoadError naming the file and the
// fault: too short, a header larger than the file, malformed JSON, an unknown
// dtype, a shape that disagrees with its byte range, data beyond the end.
SafetensorsContents readSafetensors(const std::filesystem::path& file);

// Writes arrays (computing them first) in the layout above, atomically.
void writeSafetensors(const std::filesystem::path& file, const WeightMap& tensors,
                      const std::map<std::string, std::string>& metadata = {});

// A tensor given as bytes with the format's dtype name ("F32", "F16", "BF16",
// "U32", ...). Nothing is checked, so tests can also write faulty files.
struct RawTensor {
  std::string dtype;
  std::vector<std::int64_t> shape;
  std::string bytes;
};
void writeSafetensors(const std::filesystem::path& file, const std::map<std::string, RawTensor>& tensors,
                      const std::map<std::string, std::string>& metadata = {});
// The bytes of an array (computed first) as the format stores them.
RawTensor rawTensor(const mx::array& a);

// The format's dtype names; throws std::invalid_argument for a type it lacks.
std::string safetensorsDtypeName(mx::Dtype dtype);

}  // namespace mirel::ml
