/*
 * Reads typed values out of parsed JSON and throws a FieldError naming the key path when one is
 * missing or of the wrong kind. Each reader looks its key up through present(), directly or by way
 * of required(), then checks or converts what it found. The readers for objects and arrays return
 * references or pointers into the caller's JSON, so that document must outlive them.
 */
#include "voxtral/json_fields.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace mirel::voxtral::json_fields {

namespace {

// JSON text of a refused value, shortened so a huge array cannot flood a message.
std::string shown(const Json& value) {
  std::string text = value.dump();
  // A text of 41 bytes or more becomes 37 bytes plus the dots, 40 in all.
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

// find() on a value that is not an object gives end(), so a wrong parent reads as a missing key
// here; expectObject() is what reports it as such.
const Json* present(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json& required(const Json& object, std::string_view key, std::string_view parent) {
  const Json* value = present(object, key);
  if (value == nullptr) throw FieldError(childPath(parent, key) + " is missing");
  return *value;
}

std::int64_t toInteger(const Json& value, const std::string& path) {
  // is_number_integer() is also true for unsigned values, which need the range check below before
  // the cast.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
  } else if (value.is_number_float()) {
    // 2^63 is the first double past the range; -2^63 itself fits.
    const double v = value.get<double>();
    // The range is tested before the cast because converting a double outside it is undefined
    // behaviour. 4.0 passes and gives 4; 4.5 differs from its truncation and goes on to the last
    // throw.
    if (std::isfinite(v) && v == std::trunc(v) && v >= -9223372036854775808.0 && v < 9223372036854775808.0)
      return static_cast<std::int64_t>(v);
  } else {
    throw FieldError(path + " must be an integer (got " + shown(value) + ")");
  }
  // Reached by numbers only: an unsigned value above INT64_MAX, such as 9223372036854775808, or a
  // float that failed the test above.
  throw FieldError(path + " must be a whole number that fits 64 bits (got " + shown(value) + ")");
}

float toNumber(const Json& value, const std::string& path) {
  if (!value.is_number()) throw FieldError(path + " must be a number (got " + shown(value) + ")");
  return value.get<float>();
}

}  // namespace

// An empty parent stands for the top level, so the key is returned without a leading dot.
std::string childPath(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string path(parent);
  path += '.';
  path += key;
  return path;
}

// Nests with childPath(): "vocab" and 3 give "vocab[3]", which with "rank" gives "vocab[3].rank".
std::string elementPath(std::string_view parent, std::size_t index) {
  return std::string(parent) + "[" + std::to_string(index) + "]";
}

std::int64_t requireInteger(const Json& object, std::string_view key, std::string_view parent) {
  return toInteger(required(object, key, parent), childPath(parent, key));
}

std::optional<std::int64_t> optionalInteger(const Json& object, std::string_view key, std::string_view parent) {
  const Json* value = present(object, key);
  if (value == nullptr) return std::nullopt;
  return toInteger(*value, childPath(parent, key));
}

float requireNumber(const Json& object, std::string_view key, std::string_view parent) {
  return toNumber(required(object, key, parent), childPath(parent, key));
}

std::optional<float> optionalNumber(const Json& object, std::string_view key, std::string_view parent) {
  const Json* value = present(object, key);
  if (value == nullptr) return std::nullopt;
  return toNumber(*value, childPath(parent, key));
}

std::string requireString(const Json& object, std::string_view key, std::string_view parent) {
  const Json& value = required(object, key, parent);
  if (!value.is_string()) throw FieldError(childPath(parent, key) + " must be a string (got " + shown(value) + ")");
  return value.get<std::string>();
}

const Json& requireObject(const Json& object, std::string_view key, std::string_view parent) {
  const Json& value = required(object, key, parent);
  expectObject(value, childPath(parent, key));
  return value;
}

// Null is returned only for an absent or null value; one of another type still throws.
const Json* optionalObject(const Json& object, std::string_view key, std::string_view parent) {
  const Json* value = present(object, key);
  if (value != nullptr) expectObject(*value, childPath(parent, key));
  return value;
}

const Json& requireArray(const Json& object, std::string_view key, std::string_view parent) {
  const Json& value = required(object, key, parent);
  if (!value.is_array()) throw FieldError(childPath(parent, key) + " must be an array (got " + shown(value) + ")");
  return value;
}

const Json* optionalArray(const Json& object, std::string_view key, std::string_view parent) {
  const Json* value = present(object, key);
  if (value != nullptr && !value->is_array())
    throw FieldError(childPath(parent, key) + " must be an array (got " + shown(*value) + ")");
  return value;
}

void expectObject(const Json& value, std::string_view path) {
  if (!value.is_object())
    throw FieldError((path.empty() ? std::string("the top level") : std::string(path)) + " must be a JSON object (got " +
                     shown(value) + ")");
}

}  // namespace mirel::voxtral::json_fields
