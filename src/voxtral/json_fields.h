#pragma once
// Typed reading of JSON fields with errors that name the key path
// ("multimodal.whisper_model_args.encoder_args.sliding_window", "vocab[3].rank").
// Shared by the model configuration and the tokenizer file.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mirel::voxtral::json_fields {

using Json = nlohmann::json;

// what() is "<path> <reason>", without any file prefix.
class FieldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string childPath(std::string_view parent, std::string_view key);
std::string elementPath(std::string_view parent, std::size_t index);

// A value absent or null counts as missing: required readers throw, optional
// ones return nullopt. Integers are whole numbers that fit a signed 64-bit
// integer (4.0 is accepted, 4.5 and "4" are not); numbers are any JSON number,
// kept as float.
std::int64_t requireInteger(const Json& object, std::string_view key, std::string_view parent);
std::optional<std::int64_t> optionalInteger(const Json& object, std::string_view key, std::string_view parent);
float requireNumber(const Json& object, std::string_view key, std::string_view parent);
std::optional<float> optionalNumber(const Json& object, std::string_view key, std::string_view parent);
std::string requireString(const Json& object, std::string_view key, std::string_view parent);
const Json& requireObject(const Json& object, std::string_view key, std::string_view parent);
const Json* optionalObject(const Json& object, std::string_view key, std::string_view parent);
const Json& requireArray(const Json& object, std::string_view key, std::string_view parent);
const Json* optionalArray(const Json& object, std::string_view key, std::string_view parent);

// Throws FieldError("<what> must be a JSON object") unless `value` is one.
void expectObject(const Json& value, std::string_view path);

}  // namespace mirel::voxtral::json_fields
