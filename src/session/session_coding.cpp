/*
 * Turns a session into JSON text and back. Encoding walks the fields in ascending order of their
 * member names and feeds them to a Writer, which places the commas and escapes the strings.
 * Decoding runs a Reader over the text once: the read functions ask it for the type they expect,
 * accept members in any order, skip unknown ones and then check that the required ones came. Both
 * directions report failure by throwing SessionCodingError, so a caller gets a complete result or
 * none.
 */
#include "session/session_coding.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "base/iso8601.h"

// Both directions are written out by hand for the one fixed shape of a
// session: no document tree is built, so a three-hour session encodes in a
// few milliseconds and a read needs little more memory than its text.

namespace mirel::session {

namespace {

// ================================================================ writing

class Writer {
 public:
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }

  // Moves the text out, so this is the last call on a writer.
  std::string take() { return std::move(out_); }

  void raw(std::string_view s) { out_ += s; }
  // Together with value() this places the commas. In {"a":1,"b":[2,3]} the key a follows an
  // opening brace and gets none, the key b gets one, 2 follows the bracket and gets none, and 3
  // gets one. Each key must be followed by exactly one value.
  void key(std::string_view k) {
    separate();
    string(k);
    out_ += ':';
    first_ = true;  // the value follows directly
    pendingValue_ = true;
  }
  void beginObject() { value(); out_ += '{'; first_ = true; }
  // Clearing first_ makes the container count as an element of its parent, so the next sibling
  // gets a comma.
  void endObject() { out_ += '}'; first_ = false; }
  void beginArray() { value(); out_ += '['; first_ = true; }
  void endArray() { out_ += ']'; first_ = false; }

  void stringValue(std::string_view s) { value(); string(s); }
  void boolValue(bool b) { value(); out_ += b ? "true" : "false"; }
  void intValue(std::int64_t v) {
    value();
    // The longest 64-bit value, the minimum, takes 20 characters, so the conversion cannot run out
    // of room.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    out_.append(buffer, end);
  }
  void doubleValue(double v, const std::string& path) {
    // Checked before anything is written, because to_chars would otherwise produce the words inf
    // or nan, which are not JSON. The path tells which field held the number.
    if (!std::isfinite(v)) {
      throw SessionCodingError("Unable to encode the number " + std::string(std::isnan(v) ? "nan" : "inf") +
                               " at " + path + ": JSON cannot hold a non-finite number.");
    }
    value();
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);  // shortest text that reads back
    out_.append(buffer, end);
  }

 private:
  void separate() {
    if (!first_) out_ += ',';
  }
  // Before a value: a comma when it is not the first element of an array.
  void value() {
    // A value right after a key belongs to that key and takes no comma; any other value is an
    // array element or the document itself.
    if (pendingValue_) {
      pendingValue_ = false;
    } else {
      separate();
    }
    first_ = false;
  }

  // Escapes as JSON requires, writes "/" as "\/" and replaces invalid UTF-8
  // with U+FFFD.
  void string(std::string_view s) {
    out_ += '"';
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < length) {
      const uint8_t c = bytes[i];
      if (c < 0x80) {
        ++i;
        switch (c) {
          case '"': out_ += "\\\""; break;
          case '\\': out_ += "\\\\"; break;
          case '/': out_ += "\\/"; break;
          case '\b': out_ += "\\b"; break;
          case '\f': out_ += "\\f"; break;
          case '\n': out_ += "\\n"; break;
          case '\r': out_ += "\\r"; break;
          case '\t': out_ += "\\t"; break;
          default:
            if (c < 0x20) {
              static constexpr char kHex[] = "0123456789abcdef";
              out_ += "\\u00";
              out_ += kHex[c >> 4];
              out_ += kHex[c & 15];
            } else {
              out_ += static_cast<char>(c);
            }
        }
        continue;
      }
      const int32_t start = i;
      UChar32 cp;
      // Moves i past one whole character, or past the faulty bytes with cp negative. Either way i
      // advances, so broken input cannot stall the loop, and a valid sequence is copied unchanged
      // from start.
      U8_NEXT(bytes, i, length, cp);
      if (cp < 0) {
        out_ += "\xEF\xBF\xBD";
      } else {
        out_.append(s.data() + start, static_cast<std::size_t>(i - start));
      }
    }
    out_ += '"';
  }

  std::string out_;
  // True while nothing has been written at the current nesting level, which is when a comma must
  // be left out.
  bool first_ = true;
  // True between a key and its value.
  bool pendingValue_ = false;
};

// The confidence is a 32-bit float: its shortest decimal form ("0.9", not
// "0.8999999761581421") keeps the file readable and reads back to the same
// float. The plain widening is kept for the rare value where going through
// a double would round differently.
double confidenceForWriting(float value) {
  // A non-finite value is handed back as it is; it has no JSON form, and rejecting it is left to
  // Writer::doubleValue.
  if (!std::isfinite(value)) return value;
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  double shortest = 0;
  // The shortest text is chosen for the float, then read as a double, which is what the writer
  // prints. The cast back repeats what Reader::floatValue does on loading, so the comparison
  // proves that the stored text returns the same float.
  if (ec == std::errc() && std::from_chars(buffer, end, shortest).ec == std::errc() &&
      static_cast<float>(shortest) == value) {
    return shortest;
  }
  return static_cast<double>(value);
}

// An unset field leaves no member at all, not a null, and decoding a missing member leaves the
// field unset again. An empty string is written, so the two stay distinct.
void writeOptional(Writer& w, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  w.key(key);
  w.stringValue(*value);
}

// The index serves the error messages alone: a NaN in the third segment is reported at a path such
// as segments[2].endTime.
void writeSegment(Writer& w, const TranscriptSegment& segment, std::size_t index) {
  const std::string path = "segments[" + std::to_string(index) + "]";
  w.beginObject();
  if (segment.confidence) {
    w.key("confidence");
    // This call throws for infinity and NaN, so the conversion on the next line deals with finite
    // values alone.
    if (!std::isfinite(*segment.confidence)) w.doubleValue(*segment.confidence, path + ".confidence");
    w.doubleValue(confidenceForWriting(*segment.confidence), path + ".confidence");
  }
  w.key("endTime");
  w.doubleValue(segment.endTime, path + ".endTime");
  w.key("id");
  w.stringValue(segment.id.toString());
  if (segment.speakerId) {
    w.key("speakerId");
    w.intValue(*segment.speakerId);
  }
  w.key("startTime");
  w.doubleValue(segment.startTime, path + ".startTime");
  w.key("text");
  w.stringValue(segment.text);
  w.key("timestamp");
  w.stringValue(base::formatISO8601(segment.timestamp));
  w.endObject();
}

// ================================================================ reading

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  // For a document whose content does not fit a session. The path names the member; at the top
  // level it is empty and left out of the message.
  throw SessionCodingError(path.empty() ? what : what + " (at " + path + ")");
}

// For text that breaks the JSON grammar. No member path is known at this level, so the message
// gives the byte offset, counted from 0.
[[noreturn]] void invalidJson(const std::string& what, std::size_t offset) {
  throw SessionCodingError("The given data was not valid JSON: " + what + " at byte " + std::to_string(offset) + ".");
}

// What the first character of a value announces. The rest of the value is not checked until it is
// consumed.
enum class Kind { null, boolean, number, string, array, object };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::null: return "null";
    case Kind::boolean: return "a boolean";
    case Kind::number: return "a number";
    case Kind::string: return "a string";
    case Kind::array: return "an array";
    case Kind::object: return "an object";
  }
  return "";
}

// A pull reader over the document's text: the caller asks for the value it
// expects and gets a type error naming the path when something else is there.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Skips white space and then peeks: the value itself stays unread, so calling it repeatedly
  // gives the same answer. It judges by one character, so "nul" is reported as null here and
  // refused later by literal().
  Kind next() {
    skipSpace();
    if (pos_ >= s_.size()) invalidJson("unexpected end of data", pos_);
    switch (s_[pos_]) {
      case 'n': return Kind::null;
      case 't':
      case 'f': return Kind::boolean;
      case '"': return Kind::string;
      case '[': return Kind::array;
      case '{': return Kind::object;
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return Kind::number;
        invalidJson(std::string("unexpected character '") + s_[pos_] + "'", pos_);
    }
  }

  // Needed because reading one value stops right after it; without this check a second document or
  // stray text at the end would go unnoticed.
  void expectEnd() {
    skipSpace();
    if (pos_ != s_.size()) invalidJson("unexpected data after the document", pos_);
  }

  // Consumes a null when one is next.
  bool takeNull() {
    if (next() != Kind::null) return false;
    literal("null");
    return true;
  }

  // Must be called while the offending value is still unread, since next() looks at it again to
  // name its kind. It does not return: fail() throws.
  void mismatch(const char* expected, const std::string& path) {
    fail(path, std::string("Expected ") + expected + " but found " + kindName(next()) + " instead.");
  }

  bool boolean(const std::string& path) {
    if (next() != Kind::boolean) mismatch("a boolean", path);
    if (s_[pos_] == 't') {
      literal("true");
      return true;
    }
    literal("false");
    return false;
  }

  std::string string(const std::string& path) {
    if (next() != Kind::string) mismatch("a string", path);
    return stringToken();
  }

  // A number token; `integral` tells whether it had no fraction or exponent.
  double number(const std::string& path, bool& integral, std::string_view& token) {
    if (next() != Kind::number) mismatch("a number", path);
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    // A leading zero stands alone in JSON. For 01 the token is just 0, and the leftover 1 is then
    // refused by whoever expects a comma, a closing bracket or the end.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      invalidJson("malformed number", start);
    }
    integral = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      integral = false;
      if (!digits()) invalidJson("malformed number", start);
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      integral = false;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) invalidJson("malformed number", start);
    }
    // By now the token has been checked against the JSON grammar, so from_chars meets none of the
    // spellings it would accept beyond that, such as inf or nan.
    token = s_.substr(start, pos_ - start);
    double value = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec == std::errc::result_out_of_range) {
      // Below the smallest double reads as zero; above the largest does not fit.
      bool large = false;
      for (char c : token) {
        if (c == 'e' || c == 'E') break;
        if (c >= '1' && c <= '9') {
          large = true;
          break;
        }
      }
      const auto e = token.find_first_of("eE");
      if (e != std::string_view::npos && token.substr(e + 1).starts_with('-')) large = false;
      if (large) fail(path, "Parsed JSON number <" + std::string(token) + "> does not fit in Double.");
      value = 0;
    }
    return value;
  }

  double doubleValue(const std::string& path) {
    bool integral;
    std::string_view token;
    return number(path, integral, token);
  }

  float floatValue(const std::string& path) {
    const double d = doubleValue(path);
    // Tested before the cast, because converting a double beyond the float range is undefined
    // behaviour in C++.
    if (std::fabs(d) > std::numeric_limits<float>::max()) fail(path, "Parsed JSON number does not fit in Float.");
    return static_cast<float>(d);
  }

  std::int64_t intValue(const std::string& path) {
    bool integral;
    std::string_view token;
    const double d = number(path, integral, token);
    // A plain integer is parsed again from its text, since a double is exact only up to 2^53:
    // 9007199254740993 would come back as 9007199254740992. Spellings such as 3.0 or 3e0 go
    // through the double instead, and 3.5 is refused.
    if (integral) {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
      if (ec == std::errc() && end == token.data() + token.size()) return v;
    } else if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      // The bounds just tested are -2^63, which fits, and 2^63, which does not. Both are exact as
      // doubles, whereas the largest 64-bit integer is not.
      return static_cast<std::int64_t>(d);
    }
    fail(path, "Parsed JSON number <" + std::string(token) + "> does not fit in Int.");
  }

  // Calls member(key) with the reader before each member's value; member
  // must consume the value (or call skip()).
  template <class Member>
  void object(const std::string& path, Member member) {
    if (next() != Kind::object) mismatch("an object", path);
    ++pos_;
    enter();
    skipSpace();
    // The empty object is handled apart so that a closing brace is not accepted after a comma:
    // once a comma is read, the loop insists on another member name.
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      leave();
      return;
    }
    for (;;) {
      if (next() != Kind::string) invalidJson("expected a member name", pos_);
      const std::string key = stringToken();
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') invalidJson("expected ':'", pos_);
      ++pos_;
      // Also skips the white space, so member() starts exactly at the value, and a missing value
      // is reported before the callback runs.
      next();  // a value must follow
      // Called in document order and once per occurrence, so a repeated name reaches the callback
      // again; the callbacks decide what that means.
      member(key);
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        break;
      }
      invalidJson("expected ',' or '}'", pos_);
    }
    leave();
  }

  // Calls element(index) before each element's value.
  template <class Element>
  void array(const std::string& path, Element element) {
    if (next() != Kind::array) mismatch("an array", path);
    ++pos_;
    enter();
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      leave();
      return;
    }
    for (std::size_t index = 0;; ++index) {
      // After a comma this call refuses a closing bracket, since that cannot start a value; [1,]
      // is therefore an error.
      next();
      element(index);
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        break;
      }
      invalidJson("expected ',' or ']'", pos_);
    }
    leave();
  }

  // Reads past one value of any kind, checking that it is well formed.
  void skip() {
    switch (next()) {
      case Kind::null: literal("null"); break;
      case Kind::boolean: boolean(""); break;
      // The number is still converted, so one too large for a double fails the document even
      // inside a member that nobody uses.
      case Kind::number: doubleValue(""); break;
      case Kind::string: stringToken(); break;
      // Containers recurse through the same array() and object() code, so nested content is
      // checked in full and counts towards the depth limit.
      case Kind::array: array("", [&](std::size_t) { skip(); }); break;
      case Kind::object: object("", [&](const std::string&) { skip(); }); break;
    }
  }

 private:
  // Nested values are read by recursion. The limit turns deeply nested input into an error at
  // level 257 instead of letting it use up the stack.
  static constexpr int kMaxDepth = 256;

  void enter() {
    if (++depth_ > kMaxDepth) invalidJson("nested too deeply", pos_);
  }
  void leave() { --depth_; }

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) ++pos_;
  }

  // Returns whether at least one digit was there, which is what rejects "-", "1." and "1e".
  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  void literal(std::string_view word) {
    // At the end of the text substr returns a shorter piece, so a truncated word compares unequal
    // instead of reading past the end.
    if (s_.substr(pos_, word.size()) != word) invalidJson("invalid literal", pos_);
    pos_ += word.size();
  }

  // Each digit shifts the value by four bits, so the digits 00e9 give 0xe9. Both letter cases are
  // accepted.
  unsigned hex4() {
    if (s_.size() - pos_ < 4) invalidJson("incomplete \\u escape", pos_);
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else invalidJson("invalid \\u escape", pos_ - 1);
    }
    return value;
  }

  void appendUtf8(std::string& out, UChar32 cp) {
    char buffer[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buffer), n, cp);  // cp is a valid scalar here
    out.append(buffer, static_cast<std::size_t>(n));
  }

  // The string at pos_ (which is '"'), unescaped; its UTF-8 must be valid.
  std::string stringToken() {
    const std::size_t open = pos_++;
    std::string out;
    // Plain characters are not copied one at a time. The text from run to the next escape or
    // closing quote is appended in one piece, and run is then set behind the escape.
    std::size_t run = pos_;  // start of bytes copied as they are
    const auto* bytes = reinterpret_cast<const uint8_t*>(s_.data());
    const auto length = static_cast<int32_t>(s_.size());
    for (;;) {
      if (pos_ >= s_.size()) invalidJson("unterminated string", open);
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out.append(s_.data() + run, pos_ - run);
        ++pos_;
        return out;
      }
      // Control characters must be escaped in JSON. The same characters written as escapes are
      // accepted below.
      if (c < 0x20) invalidJson("control character in a string", pos_);
      if (c < 0x80 && c != '\\') {
        ++pos_;
        continue;
      }
      if (c >= 0x80) {
        auto i = static_cast<int32_t>(pos_);
        UChar32 cp;
        // Decoding serves as a check here: the bytes stay part of the current run and are copied
        // with it. Unlike the writer, which substitutes invalid bytes, the reader refuses them.
        U8_NEXT(bytes, i, length, cp);
        if (cp < 0) invalidJson("invalid UTF-8", pos_);
        pos_ = static_cast<std::size_t>(i);
        continue;
      }
      out.append(s_.data() + run, pos_ - run);
      ++pos_;
      if (pos_ >= s_.size()) invalidJson("unterminated string", open);
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          UChar32 cp = static_cast<UChar32>(hex4());
          // Characters above U+FFFF are escaped as two halves. The pair d83d and de00 combines to
          // U+1F600. A half without its partner is no character and could not be stored as valid
          // UTF-8, so it is refused.
          if (U16_IS_LEAD(cp)) {
            if (s_.substr(pos_, 2) != "\\u") invalidJson("unpaired surrogate", pos_);
            pos_ += 2;
            const auto trail = static_cast<UChar32>(hex4());
            if (!U16_IS_TRAIL(trail)) invalidJson("unpaired surrogate", pos_);
            cp = U16_GET_SUPPLEMENTARY(cp, trail);
          } else if (U16_IS_TRAIL(cp)) {
            invalidJson("unpaired surrogate", pos_);
          }
          appendUtf8(out, cp);
          break;
        }
        default: invalidJson("invalid escape", pos_ - 1);
      }
      run = pos_;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// Builds the dotted path for error messages; a member of the top-level object has no parent and is
// named by its key alone.
std::string keyPath(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

Date dateValue(Reader& r, const std::string& path) {
  auto date = base::parseISO8601(r.string(path));
  if (!date) fail(path, "Expected date string to be ISO8601-formatted.");
  return *date;
}

base::Uuid uuidValue(Reader& r, const std::string& path) {
  auto id = base::Uuid::parse(r.string(path));
  if (!id) fail(path, "Attempted to decode UUID from invalid UUID string.");
  return *id;
}

// Member names of speakerNames: an optional sign and decimal digits.
std::optional<std::int64_t> speakerKey(const std::string& text) {
  // The sign is taken off first because from_chars does not accept a plus, and the magnitude is
  // read unsigned so that the smallest negative value fits. A second sign or a space fails the
  // parse.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The second test refuses text with something after the digits, such as "1a", which from_chars
  // alone would read as 1.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax + 1) return std::nullopt;
  // The magnitude 2^63 exists only as a negative number. It gets its own branch because it does
  // not fit the signed type and so cannot be cast and then negated.
  return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

// Required members are counted as they are read; a null one fails at once.
void requireValue(Reader& r, const std::string& path) {
  // Peeks without consuming, so the typed read that follows still finds the value. Other wrong
  // types pass here and are refused by that read.
  if (r.next() == Kind::null) fail(path, "Expected a value but found null instead.");
}

// The path given is that of the enclosing object, since the missing member has no place of its
// own.
[[noreturn]] void missingKey(const std::string& parent, std::string_view key) {
  fail(parent, "No value associated with key \"" + std::string(key) + "\".");
}

TranscriptSegment readSegment(Reader& r, const std::string& path) {
  TranscriptSegment segment;
  // One flag for each required member: the default values in the struct cannot show whether a
  // member was read. Confidence and speakerId have none because both may be absent.
  bool endTime = false, id = false, startTime = false, text = false, timestamp = false;
  r.object(path, [&](const std::string& key) {
    const std::string at = keyPath(path, key);
    if (key == "confidence") {
      // Reset before reading so that the last occurrence of a repeated member decides, also when
      // that one is null.
      segment.confidence.reset();
      if (!r.takeNull()) segment.confidence = r.floatValue(at);
    } else if (key == "speakerId") {
      segment.speakerId.reset();
      if (!r.takeNull()) segment.speakerId = r.intValue(at);
    } else if (key == "endTime") {
      requireValue(r, at);
      segment.endTime = r.doubleValue(at);
      endTime = true;
    } else if (key == "startTime") {
      requireValue(r, at);
      segment.startTime = r.doubleValue(at);
      startTime = true;
    } else if (key == "id") {
      requireValue(r, at);
      segment.id = uuidValue(r, at);
      id = true;
    } else if (key == "text") {
      requireValue(r, at);
      segment.text = r.string(at);
      text = true;
    } else if (key == "timestamp") {
      requireValue(r, at);
      segment.timestamp = dateValue(r, at);
      timestamp = true;
    } else {
      r.skip();
    }
  });
  // Runs after the whole object has been read, because members may come in any order. If several
  // are missing, the first in this sequence is reported.
  if (!endTime) missingKey(path, "endTime");
  if (!id) missingKey(path, "id");
  if (!startTime) missingKey(path, "startTime");
  if (!text) missingKey(path, "text");
  if (!timestamp) missingKey(path, "timestamp");
  return segment;
}

// Works like readSegment, except that speakerId is required here: a turn without a speaker fails
// the document.
SpeakerSegment readSpeakerSegment(Reader& r, const std::string& path) {
  SpeakerSegment turn;
  bool endTime = false, speakerId = false, startTime = false;
  r.object(path, [&](const std::string& key) {
    const std::string at = keyPath(path, key);
    if (key == "endTime") {
      requireValue(r, at);
      turn.endTime = r.doubleValue(at);
      endTime = true;
    } else if (key == "speakerId") {
      requireValue(r, at);
      turn.speakerId = r.intValue(at);
      speakerId = true;
    } else if (key == "startTime") {
      requireValue(r, at);
      turn.startTime = r.doubleValue(at);
      startTime = true;
    } else {
      r.skip();
    }
  });
  if (!endTime) missingKey(path, "endTime");
  if (!speakerId) missingKey(path, "speakerId");
  if (!startTime) missingKey(path, "startTime");
  return turn;
}

AudioSource readAudioSource(Reader& r) {
  // Only the case names count; exactly one must be there, its value an object
  // whose content is ignored.
  std::map<std::string, AudioSource> found;
  r.object("audioSource", [&](const std::string& key) {
    if (auto source = audioSourceFromName(key)) {
      // Checked by hand because skip() accepts any kind of value; {"microphone":1} must fail while
      // {"microphone":{}} passes.
      if (r.next() != Kind::object) r.mismatch("an object", "audioSource." + key);
      // Keyed by name, so a repeated case counts once, while two different cases make the size 2
      // and fail below.
      found[key] = *source;
    }
    r.skip();
  });
  // Also catches an object holding nothing but unknown names, which leaves the map empty.
  if (found.size() != 1) fail("audioSource", "Invalid number of keys found, expected one.");
  return found.begin()->second;
}

// Null and a missing member both end as an unset field; any other non-string value is an error.
void optionalString(Reader& r, std::optional<std::string>& field, const std::string& path) {
  field.reset();
  if (!r.takeNull()) field = r.string(path);
}

Session readSession(Reader& r) {
  Session s;
  // The members that must be present. The rest keep the defaults of Session when the text does not
  // mention them.
  bool audioSource = false, createdAt = false, id = false, isRecording = false, name = false, segments = false,
       updatedAt = false;
  r.object("", [&](const std::string& key) {
    // At the top level the member name is already the full path.
    const std::string& at = key;
    if (key == "audioFilePath") {
      optionalString(r, s.audioFilePath, at);
    } else if (key == "audioSource") {
      requireValue(r, at);
      s.audioSource = readAudioSource(r);
      audioSource = true;
    } else if (key == "createdAt") {
      requireValue(r, at);
      s.createdAt = dateValue(r, at);
      createdAt = true;
    } else if (key == "id") {
      requireValue(r, at);
      s.id = uuidValue(r, at);
      id = true;
    } else if (key == "isRecording") {
      requireValue(r, at);
      s.isRecording = r.boolean(at);
      isRecording = true;
    } else if (key == "name") {
      requireValue(r, at);
      s.name = r.string(at);
      name = true;
    } else if (key == "processingState") {
      // A missing or null state means none, but an unknown name is an error, in contrast to
      // userEdits below.
      s.processingState = Session::ProcessingState::none;
      if (!r.takeNull()) {
        const std::string text = r.string(at);
        auto state = Session::processingStateFromName(text);
        if (!state) fail(at, "Cannot initialize ProcessingState from invalid String value " + text + ".");
        s.processingState = *state;
      }
    } else if (key == "processingStatus") {
      optionalString(r, s.processingStatus, at);
    } else if (key == "screenshotFolderPath") {
      optionalString(r, s.screenshotFolderPath, at);
    } else if (key == "segments") {
      requireValue(r, at);
      // Cleared first so that a repeated member replaces the earlier list and does not add to it.
      // The other collections below do the same.
      s.segments.clear();
      r.array(at, [&](std::size_t i) { s.segments.push_back(readSegment(r, "segments[" + std::to_string(i) + "]")); });
      segments = true;
    } else if (key == "speakerNames") {
      s.speakerNames.clear();
      if (!r.takeNull()) {
        r.object(at, [&](const std::string& member) {
          auto speaker = speakerKey(member);
          if (!speaker) fail(at, "Expected Int key but found String key \"" + member + "\" instead.");
          // Different spellings can name one speaker: "1" and "+1" both give 1, and the later name
          // replaces the earlier.
          s.speakerNames[*speaker] = r.string(at + "." + member);
        });
      }
    } else if (key == "speakerSegments") {
      s.speakerSegments.reset();
      if (!r.takeNull()) {
        // The list is filled apart and then stored, so an empty array gives a present but empty
        // list, while null leaves the field unset. Encoding keeps that difference.
        std::vector<SpeakerSegment> turns;
        r.array(at, [&](std::size_t i) {
          turns.push_back(readSpeakerSegment(r, "speakerSegments[" + std::to_string(i) + "]"));
        });
        s.speakerSegments = std::move(turns);
      }
    } else if (key == "speakerSentiments") {
      s.speakerSentiments.clear();
      if (!r.takeNull()) {
        r.object(at, [&](const std::string& member) { s.speakerSentiments[member] = r.string(at + "." + member); });
      }
    } else if (key == "summary") {
      optionalString(r, s.summary, at);
    } else if (key == "summaryPromptRefinement") {
      optionalString(r, s.summaryPromptRefinement, at);
    } else if (key == "tags") {
      s.tags.clear();
      if (!r.takeNull()) {
        // The field is a set, so repeated tags collapse into one and their order in the file is
        // not kept.
        r.array(at, [&](std::size_t i) { s.tags.insert(r.string("tags[" + std::to_string(i) + "]")); });
      }
    } else if (key == "transcriptionModel") {
      optionalString(r, s.transcriptionModel, at);
    } else if (key == "updatedAt") {
      requireValue(r, at);
      s.updatedAt = dateValue(r, at);
      updatedAt = true;
    } else if (key == "userEdits") {
      s.userEdits.clear();
      if (!r.takeNull()) {
        // Names this version does not know are left out.
        r.array(at, [&](std::size_t i) {
          if (auto edit = Session::userEditFromName(r.string("userEdits[" + std::to_string(i) + "]")))
            s.userEdits.insert(*edit);
        });
      }
    } else if (key == "videoFilePath") {
      optionalString(r, s.videoFilePath, at);
    } else if (key == "videoFolderPath") {
      optionalString(r, s.videoFolderPath, at);
    } else {
      r.skip();
    }
  });
  // Checked after the last member, for the same reason as in readSegment. An empty object reports
  // audioSource, the first one here.
  if (!audioSource) missingKey("", "audioSource");
  if (!createdAt) missingKey("", "createdAt");
  if (!id) missingKey("", "id");
  if (!isRecording) missingKey("", "isRecording");
  if (!name) missingKey("", "name");
  if (!segments) missingKey("", "segments");
  if (!updatedAt) missingKey("", "updatedAt");
  return s;
}

}  // namespace

// The member order is fixed and the sets and maps are sorted, so equal field values give identical
// text. A new member belongs at its place in the name order and needs a matching branch in
// readSession.
std::string encodeSession(const Session& s) {
  // A starting capacity, not a limit: 1000 segments reserve 256512 bytes, and longer text makes
  // the string grow.
  Writer w(512 + s.segments.size() * 256);
  w.beginObject();
  writeOptional(w, "audioFilePath", s.audioFilePath);
  w.key("audioSource");
  // The case is written as a member name with an empty object as its value, for example
  // {"microphone":{}}, which is the form readAudioSource expects.
  w.beginObject();
  w.key(audioSourceName(s.audioSource));
  w.beginObject();
  w.endObject();
  w.endObject();
  w.key("createdAt");
  w.stringValue(base::formatISO8601(s.createdAt));
  w.key("id");
  w.stringValue(s.id.toString());
  w.key("isRecording");
  w.boolValue(s.isRecording);
  w.key("name");
  w.stringValue(s.name);
  w.key("processingState");
  w.stringValue(Session::processingStateName(s.processingState));
  writeOptional(w, "processingStatus", s.processingStatus);
  writeOptional(w, "screenshotFolderPath", s.screenshotFolderPath);
  w.key("segments");
  w.beginArray();
  for (std::size_t i = 0; i < s.segments.size(); ++i) writeSegment(w, s.segments[i], i);
  w.endArray();

  // Ascending by the member names as written ("10" before "2").
  std::vector<std::pair<std::string, const std::string*>> names;
  names.reserve(s.speakerNames.size());
  // The map runs in numeric order, so the keys are turned into text and sorted again. The pointers
  // refer to names inside s, which does not change during the call, and spare copying them.
  for (const auto& [speaker, name] : s.speakerNames) names.emplace_back(std::to_string(speaker), &name);
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  w.key("speakerNames");
  w.beginObject();
  for (const auto& [key, name] : names) {
    w.key(key);
    w.stringValue(*name);
  }
  w.endObject();

  // Left out when there is no diarization; an existing list without turns is written as [].
  if (s.speakerSegments) {
    w.key("speakerSegments");
    w.beginArray();
    for (std::size_t i = 0; i < s.speakerSegments->size(); ++i) {
      const auto& turn = (*s.speakerSegments)[i];
      const std::string path = "speakerSegments[" + std::to_string(i) + "]";
      w.beginObject();
      w.key("endTime");
      w.doubleValue(turn.endTime, path + ".endTime");
      w.key("speakerId");
      w.intValue(turn.speakerId);
      w.key("startTime");
      w.doubleValue(turn.startTime, path + ".startTime");
      w.endObject();
    }
    w.endArray();
  }

  // Written even when empty, like speakerNames and tags, although the reader also accepts a
  // document without them.
  w.key("speakerSentiments");
  w.beginObject();
  for (const auto& [speaker, sentiment] : s.speakerSentiments) {  // std::map: byte order
    w.key(speaker);
    w.stringValue(sentiment);
  }
  w.endObject();
  writeOptional(w, "summary", s.summary);
  writeOptional(w, "summaryPromptRefinement", s.summaryPromptRefinement);
  w.key("tags");
  w.beginArray();
  for (const auto& tag : s.tags) w.stringValue(tag);
  w.endArray();
  writeOptional(w, "transcriptionModel", s.transcriptionModel);
  w.key("updatedAt");
  w.stringValue(base::formatISO8601(s.updatedAt));
  if (!s.userEdits.empty()) {
    w.key("userEdits");
    w.beginArray();
    for (auto edit : s.userEdits) w.stringValue(Session::userEditName(edit));  // declared order is name order
    w.endArray();
  }
  writeOptional(w, "videoFilePath", s.videoFilePath);
  writeOptional(w, "videoFolderPath", s.videoFolderPath);
  w.endObject();
  return w.take();
}

// The reader keeps a view of the text, which must stay valid during the call. The returned session
// holds its own copies, so the text may be released afterwards.
Session decodeSession(std::string_view text) {
  Reader reader(text);
  Session session = readSession(reader);
  // A complete session followed by anything but white space still fails, so the result is returned
  // only after this check.
  reader.expectEnd();
  return session;
}

}  // namespace mirel::session
