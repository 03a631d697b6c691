#include "session/session_coding.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/iso8601.h"

namespace mirel::session {

namespace {

using nlohmann::json;

// ---- writing ----

double finiteOrThrow(double value, const std::string& path) {
  if (!std::isfinite(value)) {
    throw SessionCodingError("Unable to encode the number " + std::string(std::isnan(value) ? "nan" : "inf") +
                             " at " + path + ": JSON cannot hold a non-finite number.");
  }
  return value;
}

// The confidence is a 32-bit float; writing its shortest decimal form keeps
// the file readable ("0.9", not "0.8999999761581421") and still reads back to
// the same float. The plain widening is kept for the rare value where going
// through double would round differently.
double confidenceForWriting(float value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  double shortest = 0;
  if (ec == std::errc() && std::from_chars(buffer, end, shortest).ec == std::errc() &&
      static_cast<float>(shortest) == value) {
    return shortest;
  }
  return static_cast<double>(value);
}

json encodeSegment(const TranscriptSegment& segment, const std::string& path) {
  json j = json::object();
  if (segment.confidence) {
    finiteOrThrow(*segment.confidence, path + ".confidence");
    j["confidence"] = confidenceForWriting(*segment.confidence);
  }
  j["endTime"] = finiteOrThrow(segment.endTime, path + ".endTime");
  j["id"] = segment.id.toString();
  if (segment.speakerId) j["speakerId"] = *segment.speakerId;
  j["startTime"] = finiteOrThrow(segment.startTime, path + ".startTime");
  j["text"] = segment.text;
  j["timestamp"] = base::formatISO8601(segment.timestamp);
  return j;
}

json encodeDocument(const Session& s) {
  json j = json::object();
  if (s.audioFilePath) j["audioFilePath"] = *s.audioFilePath;
  j["audioSource"] = json::object({{std::string(audioSourceName(s.audioSource)), json::object()}});
  j["createdAt"] = base::formatISO8601(s.createdAt);
  j["id"] = s.id.toString();
  j["isRecording"] = s.isRecording;
  j["name"] = s.name;
  j["processingState"] = std::string(Session::processingStateName(s.processingState));
  if (s.processingStatus) j["processingStatus"] = *s.processingStatus;
  if (s.screenshotFolderPath) j["screenshotFolderPath"] = *s.screenshotFolderPath;

  json segments = json::array();
  segments.get_ref<json::array_t&>().reserve(s.segments.size());
  for (std::size_t i = 0; i < s.segments.size(); ++i) {
    segments.push_back(encodeSegment(s.segments[i], "segments[" + std::to_string(i) + "]"));
  }
  j["segments"] = std::move(segments);

  json names = json::object();
  for (const auto& [speaker, name] : s.speakerNames) names[std::to_string(speaker)] = name;
  j["speakerNames"] = std::move(names);

  if (s.speakerSegments) {
    json turns = json::array();
    for (std::size_t i = 0; i < s.speakerSegments->size(); ++i) {
      const auto& turn = (*s.speakerSegments)[i];
      const std::string path = "speakerSegments[" + std::to_string(i) + "]";
      turns.push_back(json::object({{"endTime", finiteOrThrow(turn.endTime, path + ".endTime")},
                                    {"speakerId", turn.speakerId},
                                    {"startTime", finiteOrThrow(turn.startTime, path + ".startTime")}}));
    }
    j["speakerSegments"] = std::move(turns);
  }

  json sentiments = json::object();
  for (const auto& [speaker, sentiment] : s.speakerSentiments) sentiments[speaker] = sentiment;
  j["speakerSentiments"] = std::move(sentiments);

  if (s.summary) j["summary"] = *s.summary;
  if (s.summaryPromptRefinement) j["summaryPromptRefinement"] = *s.summaryPromptRefinement;
  j["tags"] = json(s.tags);
  if (s.transcriptionModel) j["transcriptionModel"] = *s.transcriptionModel;
  j["updatedAt"] = base::formatISO8601(s.updatedAt);
  if (s.videoFilePath) j["videoFilePath"] = *s.videoFilePath;
  if (s.videoFolderPath) j["videoFolderPath"] = *s.videoFolderPath;
  return j;
}

// ---- reading ----

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw SessionCodingError(path.empty() ? what : what + " (at " + path + ")");
}

std::string keyPath(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

const char* typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::binary: return "binary data";
    case json::value_t::discarded: return "nothing";
    default: return "a number";
  }
}

[[noreturn]] void typeMismatch(const json& v, const char* expected, const std::string& path) {
  fail(path, std::string("Expected ") + expected + " but found " + typeName(v) + " instead.");
}

// A required key: missing or null fails.
const json& required(const json& object, std::string_view key, const std::string& parent) {
  auto it = object.find(key);
  if (it == object.end()) fail(parent, "No value associated with key \"" + std::string(key) + "\".");
  if (it->is_null()) fail(keyPath(parent, key), "Expected a value but found null instead.");
  return *it;
}

// An optional key: missing or null gives nullptr (the field's default).
const json* optional(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const json& objectValue(const json& v, const std::string& path) {
  if (!v.is_object()) typeMismatch(v, "an object", path);
  return v;
}

const json& arrayValue(const json& v, const std::string& path) {
  if (!v.is_array()) typeMismatch(v, "an array", path);
  return v;
}

std::string stringValue(const json& v, const std::string& path) {
  if (!v.is_string()) typeMismatch(v, "a string", path);
  return v.get_ref<const std::string&>();
}

bool boolValue(const json& v, const std::string& path) {
  if (!v.is_boolean()) typeMismatch(v, "a boolean", path);
  return v.get<bool>();
}

double doubleValue(const json& v, const std::string& path) {
  if (!v.is_number()) typeMismatch(v, "a number", path);
  const double d = v.get<double>();
  if (!std::isfinite(d)) fail(path, "Parsed JSON number does not fit in Double.");
  return d;
}

float floatValue(const json& v, const std::string& path) {
  const double d = doubleValue(v, path);
  if (std::fabs(d) > std::numeric_limits<float>::max()) fail(path, "Parsed JSON number does not fit in Float.");
  return static_cast<float>(d);
}

std::int64_t int64Value(const json& v, const std::string& path) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // 2^63 itself is out of range; anything below converts exactly.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
  } else {
    typeMismatch(v, "an integer", path);
  }
  fail(path, "Parsed JSON number does not fit in Int.");
}

Date dateValue(const json& v, const std::string& path) {
  const std::string text = stringValue(v, path);
  auto date = base::parseISO8601(text);
  if (!date) fail(path, "Expected date string to be ISO8601-formatted.");
  return *date;
}

base::Uuid uuidValue(const json& v, const std::string& path) {
  const std::string text = stringValue(v, path);
  auto id = base::Uuid::parse(text);
  if (!id) fail(path, "Attempted to decode UUID from invalid UUID string.");
  return *id;
}

// Member names of speakerNames: an optional sign and decimal digits.
std::optional<std::int64_t> speakerKey(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax + 1) return std::nullopt;
  return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
}

std::optional<std::string> optionalString(const json& object, std::string_view key, const std::string& parent) {
  if (const json* v = optional(object, key)) return stringValue(*v, keyPath(parent, key));
  return std::nullopt;
}

TranscriptSegment decodeSegment(const json& v, const std::string& path) {
  const json& object = objectValue(v, path);
  TranscriptSegment segment;
  if (const json* c = optional(object, "confidence")) segment.confidence = floatValue(*c, path + ".confidence");
  segment.endTime = doubleValue(required(object, "endTime", path), path + ".endTime");
  segment.id = uuidValue(required(object, "id", path), path + ".id");
  if (const json* s = optional(object, "speakerId")) segment.speakerId = int64Value(*s, path + ".speakerId");
  segment.startTime = doubleValue(required(object, "startTime", path), path + ".startTime");
  segment.text = stringValue(required(object, "text", path), path + ".text");
  segment.timestamp = dateValue(required(object, "timestamp", path), path + ".timestamp");
  return segment;
}

SpeakerSegment decodeSpeakerSegment(const json& v, const std::string& path) {
  const json& object = objectValue(v, path);
  SpeakerSegment turn;
  turn.endTime = doubleValue(required(object, "endTime", path), path + ".endTime");
  turn.speakerId = int64Value(required(object, "speakerId", path), path + ".speakerId");
  turn.startTime = doubleValue(required(object, "startTime", path), path + ".startTime");
  return turn;
}

AudioSource decodeAudioSource(const json& v) {
  const json& object = objectValue(v, "audioSource");
  std::optional<AudioSource> found;
  int count = 0;
  for (const auto& [key, value] : object.items()) {
    if (auto source = audioSourceFromName(key)) {
      found = source;
      ++count;
      objectValue(value, "audioSource." + key);
    }
  }
  if (count != 1) fail("audioSource", "Invalid number of keys found, expected one.");
  return *found;
}

Session decodeDocument(const json& root) {
  const json& object = objectValue(root, "");
  Session s;
  s.audioFilePath = optionalString(object, "audioFilePath", "");
  s.audioSource = decodeAudioSource(required(object, "audioSource", ""));
  s.createdAt = dateValue(required(object, "createdAt", ""), "createdAt");
  s.id = uuidValue(required(object, "id", ""), "id");
  s.isRecording = boolValue(required(object, "isRecording", ""), "isRecording");
  s.name = stringValue(required(object, "name", ""), "name");
  if (const json* state = optional(object, "processingState")) {
    auto parsed = Session::processingStateFromName(stringValue(*state, "processingState"));
    if (!parsed) fail("processingState", "Cannot initialize ProcessingState from invalid String value " +
                                             state->get<std::string>() + ".");
    s.processingState = *parsed;
  }
  s.processingStatus = optionalString(object, "processingStatus", "");
  s.screenshotFolderPath = optionalString(object, "screenshotFolderPath", "");

  const json& segments = arrayValue(required(object, "segments", ""), "segments");
  s.segments.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    s.segments.push_back(decodeSegment(segments[i], "segments[" + std::to_string(i) + "]"));
  }

  if (const json* names = optional(object, "speakerNames")) {
    for (const auto& [key, value] : objectValue(*names, "speakerNames").items()) {
      auto speaker = speakerKey(key);
      if (!speaker) fail("speakerNames", "Expected Int key but found String key \"" + key + "\" instead.");
      s.speakerNames[*speaker] = stringValue(value, "speakerNames." + key);
    }
  }
  if (const json* turns = optional(object, "speakerSegments")) {
    const json& list = arrayValue(*turns, "speakerSegments");
    std::vector<SpeakerSegment> decoded;
    decoded.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      decoded.push_back(decodeSpeakerSegment(list[i], "speakerSegments[" + std::to_string(i) + "]"));
    }
    s.speakerSegments = std::move(decoded);
  }
  if (const json* sentiments = optional(object, "speakerSentiments")) {
    for (const auto& [key, value] : objectValue(*sentiments, "speakerSentiments").items()) {
      s.speakerSentiments[key] = stringValue(value, "speakerSentiments." + key);
    }
  }
  s.summary = optionalString(object, "summary", "");
  s.summaryPromptRefinement = optionalString(object, "summaryPromptRefinement", "");
  if (const json* tags = optional(object, "tags")) {
    const json& list = arrayValue(*tags, "tags");
    for (std::size_t i = 0; i < list.size(); ++i) {
      s.tags.insert(stringValue(list[i], "tags[" + std::to_string(i) + "]"));
    }
  }
  s.transcriptionModel = optionalString(object, "transcriptionModel", "");
  s.updatedAt = dateValue(required(object, "updatedAt", ""), "updatedAt");
  s.videoFilePath = optionalString(object, "videoFilePath", "");
  s.videoFolderPath = optionalString(object, "videoFolderPath", "");
  return s;
}

}  // namespace

std::string encodeSession(const Session& session) {
  const std::string compact = encodeDocument(session).dump(-1, ' ', false, json::error_handler_t::replace);
  // A slash only occurs inside strings, so escaping every one is exact.
  std::string out;
  out.reserve(compact.size() + compact.size() / 16);
  for (char c : compact) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

Session decodeSession(std::string_view text) {
  json root;
  try {
    root = json::parse(text);
  } catch (const json::parse_error& e) {
    throw SessionCodingError(std::string("The given data was not valid JSON: ") + e.what());
  }
  return decodeDocument(root);
}

}  // namespace mirel::session
