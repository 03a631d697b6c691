/*
 * Renders chat templates written in a subset of Jinja, following Python's rules for values. The
 * constructor cuts the source into text, output and statement tags, and Builder turns those into a
 * tree of nodes, with a Parser for the expressions of each tag, so syntax errors surface there.
 * render() leaves the tree as it is: it fills a fresh Context with built-in functions and the
 * caller's variables, then walks the nodes and appends to the Context's output. Limits bound the
 * nesting while parsing, and the steps and output size while running. Offsets into the source
 * travel with tokens and nodes so that errors can name a line and column.
 */
#include "lm/chat_template.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "text/utf8.h"

namespace mirel::lm {

namespace {

using Json = nlohmann::ordered_json;

// ---- values ---------------------------------------------------------------

struct Value;
using List = std::vector<Value>;
using Dict = std::vector<std::pair<std::string, Value>>;  // insertion order, as Python's dict
// Declared ahead because Builtin takes a Context, while Context itself stores Values.
struct Context;
using Builtin = std::function<Value(Context&, std::vector<Value>&, std::vector<std::pair<std::string, Value>>&)>;

// A template value with Python's semantics. `kind` says which field counts. Copying a Value copies
// the pointer to its list or dict, not the contents, so copies share them. Assignment to a
// namespace relies on that, and it is the one place that changes a container other values can
// already see; the other operations build new ones.
struct Value {
  enum Kind { Undefined, None, Bool, Int, Float, String, ListK, DictK, Function };
  Kind kind = Undefined;
  bool b = false;
  long long i = 0;
  double f = 0;
  std::string s;                     // String; for Undefined, the missing name
  std::shared_ptr<List> list;
  std::shared_ptr<Dict> dict;
  std::shared_ptr<Builtin> fn;
  bool isNamespace = false;

  static Value undefined(std::string name = {}) {
    Value v;
    v.s = std::move(name);
    return v;
  }
  static Value none() {
    Value v;
    v.kind = None;
    return v;
  }
  static Value boolean(bool x) {
    Value v;
    v.kind = Bool;
    v.b = x;
    return v;
  }
  static Value integer(long long x) {
    Value v;
    v.kind = Int;
    v.i = x;
    return v;
  }
  static Value real(double x) {
    Value v;
    v.kind = Float;
    v.f = x;
    return v;
  }
  static Value string(std::string x) {
    Value v;
    v.kind = String;
    v.s = std::move(x);
    return v;
  }
  static Value makeList(List x = {}) {
    Value v;
    v.kind = ListK;
    v.list = std::make_shared<List>(std::move(x));
    return v;
  }
  static Value makeDict(Dict x = {}) {
    Value v;
    v.kind = DictK;
    v.dict = std::make_shared<Dict>(std::move(x));
    return v;
  }
  static Value function(Builtin f) {
    Value v;
    v.kind = Function;
    v.fn = std::make_shared<Builtin>(std::move(f));
    return v;
  }
  // Booleans count as numbers, as in Python, so true + 1 is 2. Code that must tell them apart
  // checks `kind`.
  bool isNumber() const { return kind == Int || kind == Float || kind == Bool; }
  double number() const { return kind == Float ? f : kind == Bool ? (b ? 1 : 0) : static_cast<double>(i); }
  // A float is cut towards zero: 2.9 gives 2 and -2.9 gives -2.
  long long integral() const { return kind == Bool ? (b ? 1 : 0) : kind == Float ? static_cast<long long>(f) : i; }
  // A linear search that returns the first entry with the key, or null for a missing key and for
  // anything that is not a dict. The pointer refers into the shared dict and is good until that
  // dict changes.
  const Value* find(std::string_view key) const {
    if (kind != DictK) return nullptr;
    for (const auto& [k, v] : *dict)
      if (k == key) return &v;
    return nullptr;
  }
};

Value fromJson(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return Value::none();
    case Json::value_t::boolean: return Value::boolean(j.get<bool>());
    case Json::value_t::number_integer: return Value::integer(j.get<long long>());
    // nlohmann's parser stores whole numbers without a minus sign as unsigned, so ordinary counts
    // arrive here and not in the case above.
    case Json::value_t::number_unsigned: return Value::integer(static_cast<long long>(j.get<unsigned long long>()));
    case Json::value_t::number_float: return Value::real(j.get<double>());
    case Json::value_t::string: return Value::string(j.get<std::string>());
    case Json::value_t::array: {
      List l;
      for (const auto& e : j) l.push_back(fromJson(e));
      return Value::makeList(std::move(l));
    }
    case Json::value_t::object: {
      Dict d;
      // ordered_json keeps the members in document order, and Dict keeps it too, so loops and
      // tojson show the keys as the caller wrote them.
      for (auto it = j.begin(); it != j.end(); ++it) d.emplace_back(it.key(), fromJson(it.value()));
      return Value::makeDict(std::move(d));
    }
    default: return Value::none();
  }
}

// Python's truth rules: zero, empty text and empty containers are false. The text "false" and the
// text "0" are true, since they are not empty.
bool truthy(const Value& v) {
  switch (v.kind) {
    case Value::Undefined:
    case Value::None: return false;
    case Value::Bool: return v.b;
    case Value::Int: return v.i != 0;
    case Value::Float: return v.f != 0;
    case Value::String: return !v.s.empty();
    case Value::ListK: return !v.list->empty();
    case Value::DictK: return !v.dict->empty();
    case Value::Function: return true;
  }
  return false;
}

// Python's repr of a float: the shortest digits that read back, in fixed
// notation for exponents -4 .. 15, else scientific with two exponent digits.
std::string pythonFloat(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  char buf[64];
  int p = 1;
  // Tries 1, 2, 3 and more significant digits until the text reads back as the same double. 17
  // digits are enough for a double, so the loop ends with a usable text. 0.1 stops at one digit,
  // as "1e-01"; 12.5 needs three, as "1.25e+01".
  for (; p <= 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*e", p - 1, x);
    if (std::strtod(buf, nullptr) == x) break;
  }
  std::string e(buf);
  const bool negative = e[0] == '-';
  if (negative) e.erase(0, 1);
  const auto ePos = e.find('e');
  // The mantissa without its point leaves bare digits, and `exp` then says where the point goes:
  // 12.5 becomes "125" with an exponent of 1.
  std::string digits = e.substr(0, ePos);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int exp = std::atoi(e.c_str() + ePos + 1);
  std::string out;
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      // 0.05 has the digit "5" and an exponent of -2, so one zero goes in between: "0.05".
      out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<int>(digits.size()) <= exp + 1) {
      // Whole numbers are padded with zeros and keep a ".0" that marks them as floats: 1500 has
      // the digits "15" and an exponent of 3, which gives "15" + "00" + ".0".
      out = digits + std::string(static_cast<std::size_t>(exp + 1 - static_cast<int>(digits.size())), '0') + ".0";
    } else {
      // The first exp + 1 digits stand before the point: "125" with an exponent of 1 gives "12.5".
      out = digits.substr(0, static_cast<std::size_t>(exp + 1)) + "." + digits.substr(static_cast<std::size_t>(exp + 1));
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ex[16];
    std::snprintf(ex, sizeof ex, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += ex;
  }
  return negative ? "-" + out : out;
}

std::string pythonRepr(const Value& v);

// What Python's str() prints, used for output, for `~` and for join. An undefined value prints as
// nothing. Containers go on to pythonRepr, which sends its scalars back here; a new kind must be
// handled by one of the two, or they would call each other without end.
std::string pythonStr(const Value& v) {
  switch (v.kind) {
    case Value::Undefined: return "";
    case Value::None: return "None";
    case Value::Bool: return v.b ? "True" : "False";
    case Value::Int: return std::to_string(v.i);
    case Value::Float: return pythonFloat(v.f);
    case Value::String: return v.s;
    case Value::Function: return "<function>";
    default: return pythonRepr(v);
  }
}

std::string quotePython(const std::string& s) {
  // Python's choice of quotes: single ones, unless the text holds a single quote and no double
  // one. "it's" is printed in double quotes; a text with both kinds gets single quotes with the
  // inner ones escaped.
  const bool single = s.find('\'') == std::string::npos || s.find('"') != std::string::npos;
  const char q = single ? '\'' : '"';
  std::string out(1, q);
  for (char c : s) {
    if (c == q || c == '\\') out += '\\', out += c;
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out + q;
}

std::string pythonRepr(const Value& v) {
  switch (v.kind) {
    case Value::String: return quotePython(v.s);
    case Value::ListK: {
      std::string out = "[";
      // Elements are printed with repr, so text inside a list is quoted: a list of a and 1 prints
      // as ['a', 1], although the text alone prints as a.
      for (std::size_t k = 0; k < v.list->size(); ++k) out += (k ? ", " : "") + pythonRepr((*v.list)[k]);
      return out + "]";
    }
    case Value::DictK: {
      if (v.isNamespace) return "<Namespace>";
      std::string out = "{";
      bool first = true;
      for (const auto& [k, e] : *v.dict) {
        out += (first ? "" : ", ") + quotePython(k) + ": " + pythonRepr(e);
        first = false;
      }
      return out + "}";
    }
    default: return pythonStr(v);
  }
}

void jsonString(std::string& out, const std::string& s) {
  out += '"';
  // The bytes are read unsigned so that those of a multi-byte character, 0x80 and up, are not
  // taken for control characters. They are copied as they are, which is what ensure_ascii=False
  // means.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// json.dumps(x, ensure_ascii=False, indent=indent)
void toJson(std::string& out, const Value& v, int indent, int level) {
  auto newline = [&](int l) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * l), ' ');
  };
  // A negative indent means one line with ", " between items. With an indent the line break takes
  // the place of the space, so the comma stands alone, as Python's json.dumps does it.
  const char* itemSep = indent >= 0 ? "," : ", ";
  switch (v.kind) {
    case Value::Undefined:
    case Value::None: out += "null"; return;
    case Value::Bool: out += v.b ? "true" : "false"; return;
    case Value::Int: out += std::to_string(v.i); return;
    case Value::Float:
      // JSON has no such numbers; these are the spellings json.dumps uses for them.
      if (std::isnan(v.f)) out += "NaN";
      else if (std::isinf(v.f)) out += v.f > 0 ? "Infinity" : "-Infinity";
      else out += pythonFloat(v.f);
      return;
    case Value::String: jsonString(out, v.s); return;
    case Value::Function: throw TemplateError("a function is not JSON serialisable");
    case Value::ListK: {
      // Empty containers stay on one line even when an indent is given.
      if (v.list->empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t k = 0; k < v.list->size(); ++k) {
        if (k) out += itemSep;
        // `level` is the depth of the container itself: items sit one level deeper, and the
        // closing bracket returns to the container's own level. With an indent of 2, the items of
        // an outer list start with two spaces.
        if (indent >= 0) newline(level + 1);
        toJson(out, (*v.list)[k], indent, level + 1);
      }
      if (indent >= 0) newline(level);
      out += ']';
      return;
    }
    case Value::DictK: {
      if (v.dict->empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, e] : *v.dict) {
        if (!first) out += itemSep;
        first = false;
        if (indent >= 0) newline(level + 1);
        jsonString(out, k);
        out += ": ";
        toJson(out, e, indent, level + 1);
      }
      if (indent >= 0) newline(level);
      out += '}';
      return;
    }
  }
}

bool equal(const Value& a, const Value& b) {
  // Numbers are compared by value across kinds, so 1 equals 1.0 and also true. For the rest, two
  // different kinds are unequal: the text "1" does not equal 1.
  if (a.isNumber() && b.isNumber()) return a.number() == b.number();
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Undefined:
    case Value::None: return true;
    case Value::String: return a.s == b.s;
    case Value::ListK:
      if (a.list->size() != b.list->size()) return false;
      for (std::size_t k = 0; k < a.list->size(); ++k)
        if (!equal((*a.list)[k], (*b.list)[k])) return false;
      return true;
    case Value::DictK:
      // The order of the keys does not matter. Equal sizes and finding each key of one dict in the
      // other are enough, so the reverse search is not needed.
      if (a.dict->size() != b.dict->size()) return false;
      for (const auto& [k, e] : *a.dict) {
        const Value* o = b.find(k);
        if (!o || !equal(e, *o)) return false;
      }
      return true;
    // Functions are equal when they are the same object.
    default: return a.fn == b.fn;
  }
}

// ---- unicode helpers --------------------------------------------------------

bool isPythonSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string codePoints(const std::string& s) {
  const auto cps = text::decodeUtf8(s);
  return std::u32string(cps.begin(), cps.end());
}

std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) text::appendUtf8(out, c);
  return out;
}

// Works on code points, so a character of several bytes is removed whole or not at all. `chars` is
// a set, not a prefix: stripping "ac" from "abca" gives "b". Without it, Python's white space is
// dropped. If everything is dropped, the two ends meet and the result is empty.
std::string strip(const std::string& s, bool left, bool right, const std::optional<std::string>& chars) {
  const std::u32string cps = codePoints(s);
  const std::u32string set = chars ? codePoints(*chars) : std::u32string();
  auto drop = [&](char32_t c) { return chars ? set.find(c) != std::u32string::npos : isPythonSpace(c); };
  std::size_t b = 0, e = cps.size();
  if (left)
    while (b < e && drop(cps[b])) ++b;
  if (right)
    while (e > b && drop(cps[e - 1])) --e;
  return utf8(cps.substr(b, e - b));
}

// ---- lexing -----------------------------------------------------------------

enum class Tok { Name, String, Int, Float, Op, End };

struct Token {
  Tok type;
  std::string text;
  std::size_t offset;
};

// A view of the template text that turns byte offsets into positions for messages. It does not own
// the text, so the string behind it must outlive it.
struct Source {
  std::string_view text;
  std::string where(std::size_t offset) const {
    std::size_t line = 1, col = 1;
    for (std::size_t k = 0; k < offset && k < text.size(); ++k) {
      if (text[k] == '\n') ++line, col = 1;
      else if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) ++col;
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(col);
  }
  // Marked noreturn so that callers may end a function with it and need no return value after it.
  [[noreturn]] void fail(std::size_t offset, const std::string& message) const {
    throw TemplateError("Template error at " + where(offset) + ": " + message);
  }
};

bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Tokens of one tag from `pos` to its closing marker ("}}" or "%}"), which it
// returns the offset of.
std::vector<Token> lexTag(const Source& src, std::size_t& pos, std::string_view close) {
  std::vector<Token> out;
  const std::string_view t = src.text;
  // The first operator that fits is taken, so the two-character ones must stand before their first
  // characters: with "*" ahead of "**", a power would be read as two products.
  static const char* ops[] = {"**", "//", "==", "!=", "<=", ">=", "+", "-", "*", "/", "%", "~", "<", ">",
                              "(",  ")",  "[",  "]",  "{",  "}",  ",", ".", ":", "|", "="};
  while (true) {
    while (pos < t.size() && std::isspace(static_cast<unsigned char>(t[pos]))) ++pos;
    if (pos >= t.size()) src.fail(pos, "the tag is not closed");
    // The closing marker is tried before the operators, or the "%" of "%}" would be read as a
    // remainder. With a sign before the marker, `pos` stays on the sign, where lexTemplate reads
    // it.
    if (t.substr(pos).starts_with(close) ||
        (t[pos] == '-' && t.substr(pos + 1).starts_with(close)) ||
        (t[pos] == '+' && t.substr(pos + 1).starts_with(close) && close == "%}")) {
      out.push_back({Tok::End, "", pos});
      return out;
    }
    const std::size_t start = pos;
    const char c = t[pos];
    if (isNameStart(c)) {
      while (pos < t.size() && isNameChar(t[pos])) ++pos;
      out.push_back({Tok::Name, std::string(t.substr(start, pos - start)), start});
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      while (pos < t.size() && (std::isdigit(static_cast<unsigned char>(t[pos])) || t[pos] == '_')) ++pos;
      bool isFloat = false;
      // The point belongs to the number just when a digit follows it; otherwise it stays an
      // operator. "1.5" is one float token.
      if (pos + 1 < t.size() && t[pos] == '.' && std::isdigit(static_cast<unsigned char>(t[pos + 1]))) {
        isFloat = true;
        ++pos;
        while (pos < t.size() && std::isdigit(static_cast<unsigned char>(t[pos]))) ++pos;
      }
      if (pos < t.size() && (t[pos] == 'e' || t[pos] == 'E')) {
        // `q` looks ahead, and `pos` moves once a digit is found, so "2e3" is a float while in
        // "2em" the number ends at 2 and "em" becomes a name.
        std::size_t q = pos + 1;
        if (q < t.size() && (t[q] == '+' || t[q] == '-')) ++q;
        if (q < t.size() && std::isdigit(static_cast<unsigned char>(t[q]))) {
          isFloat = true;
          pos = q;
          while (pos < t.size() && std::isdigit(static_cast<unsigned char>(t[pos]))) ++pos;
        }
      }
      std::string num(t.substr(start, pos - start));
      // Underscores may group digits: 1_000 is read as 1000.
      num.erase(std::remove(num.begin(), num.end(), '_'), num.end());
      out.push_back({isFloat ? Tok::Float : Tok::Int, num, start});
    } else if (c == '\'' || c == '"') {
      ++pos;
      std::string s;
      while (true) {
        if (pos >= t.size()) src.fail(start, "the string is not closed");
        const char d = t[pos++];
        if (d == c) break;
        if (d != '\\') {
          s += d;
          continue;
        }
        if (pos >= t.size()) src.fail(start, "the string is not closed");
        const char e = t[pos++];
        switch (e) {
          case 'n': s += '\n'; break;
          case 't': s += '\t'; break;
          case 'r': s += '\r'; break;
          case 'b': s += '\b'; break;
          case 'f': s += '\f'; break;
          case '0': s += '\0'; break;
          case '\\': s += '\\'; break;
          case '\'': s += '\''; break;
          case '"': s += '"'; break;
          // A backslash at the end of a line joins the lines: neither of the two characters
          // reaches the string.
          case '\n': break;
          case 'u':
          case 'x': {
            const std::size_t n = e == 'u' ? 4 : 2;
            if (pos + n > t.size()) src.fail(pos, "a bad escape");
            const std::string hex(t.substr(pos, n));
            char* endp = nullptr;
            const unsigned long cp = std::strtoul(hex.c_str(), &endp, 16);
            // strtoul stops at the first character that is not a hex digit, so stopping early
            // means a malformed escape.
            if (endp != hex.c_str() + n) src.fail(pos, "a bad escape");
            text::appendUtf8(s, static_cast<char32_t>(cp));
            pos += n;
            break;
          }
          default: s += '\\', s += e;  // Python keeps unknown escapes
        }
      }
      // The token holds the text with its escapes resolved and without quotes, while its offset is
      // that of the opening quote.
      out.push_back({Tok::String, std::move(s), start});
    } else {
      bool matched = false;
      for (const char* op : ops) {
        if (t.substr(pos).starts_with(op)) {
          out.push_back({Tok::Op, op, start});
          pos += std::char_traits<char>::length(op);
          matched = true;
          break;
        }
      }
      if (!matched) src.fail(pos, std::string("unexpected character '") + c + "'");
    }
  }
}

// ---- syntax tree ------------------------------------------------------------

struct Expr;
using ExprP = std::unique_ptr<Expr>;

// One node of an expression, with fields shared among the kinds. `a` is the operand, object or
// callee, `b` the right side or the key. Cond keeps its value in `a`, the condition in `b` and the
// else part in `c`, which is null when there is none. Slice keeps three entries in `args`, null
// where a part was left out.
struct Expr {
  enum Kind { Literal, Name, Attr, Item, Slice, Call, Filter, Test, Neg, Pos, Not, Binary, And, Or, Cond, ListLit, DictLit, In };
  Kind kind;
  std::size_t offset = 0;
  Value literal;
  std::string name;  // Name, Attr, Filter, Test, Binary op
  ExprP a, b, c;
  std::vector<ExprP> args;
  std::vector<std::pair<std::string, ExprP>> kwargs;
  std::vector<std::pair<ExprP, ExprP>> items;  // DictLit
  bool negate = false;                          // Test "is not", In "not in"
};

struct Node;
using Body = std::vector<std::unique_ptr<Node>>;

// One step of the template. The tree owns its children and copies of the literal text, so running
// it does not need the source, apart from error positions.
struct Node {
  enum Kind { Text, Output, If, For, Set, Break, Continue, Block };
  Kind kind;
  std::size_t offset = 0;
  std::string text;
  ExprP expr;                                    // Output, Set value, For iterable
  // The if and its elif parts in order; the first true condition wins.
  std::vector<std::pair<ExprP, Body>> branches;  // If
  Body body, elseBody;                           // For, If else, Block
  std::vector<std::string> targets;              // For, Set (name or ns.attr as two)
  ExprP filter;                                  // For ... if
};

// A recursive-descent parser over the tokens of one tag. One method stands for each level of
// binding, from conditional() at the loosest through orExpr, andExpr, notExpr, compare, concat,
// sum, product and power down to unary and primary. A method parses the tighter level first, then
// loops over its own operators, which makes them group to the left: 7 - 2 - 1 is (7 - 2) - 1.
class Parser {
 public:
  Parser(const Source& src, std::vector<Token> tokens, const TemplateLimits& limits)
      : src_(src), toks_(std::move(tokens)), limits_(limits) {
    // The list must end with an End token: peek() and next() stay on the last token once they
    // reach it, so lookahead past the end sees End and does not leave the vector.
    if (toks_.empty() || toks_.back().type != Tok::End) toks_.push_back({Tok::End, "", toks_.empty() ? 0 : toks_.back().offset});
  }

  const Token& peek(std::size_t ahead = 0) const { return toks_[std::min(at_ + ahead, toks_.size() - 1)]; }
  bool atEnd() const { return peek().type == Tok::End; }
  bool isOp(std::string_view op, std::size_t ahead = 0) const {
    // The type is checked along with the text, so a string literal that holds "(" is not taken for
    // a bracket.
    return peek(ahead).type == Tok::Op && peek(ahead).text == op;
  }
  bool isName(std::string_view n, std::size_t ahead = 0) const {
    return peek(ahead).type == Tok::Name && peek(ahead).text == n;
  }
  // Returns a copy, as callers go on using the token after the position has moved.
  Token next() { return toks_[std::min(at_++, toks_.size() - 1)]; }
  void expectOp(std::string_view op) {
    if (!isOp(op)) src_.fail(peek().offset, "expected '" + std::string(op) + "'");
    ++at_;
  }
  std::string expectName() {
    if (peek().type != Tok::Name) src_.fail(peek().offset, "expected a name");
    return next().text;
  }
  void expectEnd() {
    if (!atEnd()) src_.fail(peek().offset, "unexpected '" + peek().text + "'");
  }

  ExprP expression() { return conditional(); }
  // A for loop's iterable: a trailing "if" filters the loop.
  ExprP expressionWithoutCondition() { return orExpr(); }

 private:
  // Counts the nested calls for as long as it lives, so the count falls again on the way out. It
  // bounds the recursion on deeply nested input. A pair of parentheses passes through conditional,
  // unary and primary and so uses three levels of maxDepth.
  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser) : p(parser) {
      if (++p.depth_ > p.limits_.maxDepth) p.src_.fail(p.peek().offset, "the expression is nested too deeply");
    }
    ~DepthGuard() { --p.depth_; }
  };

  ExprP make(Expr::Kind k, std::size_t offset) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->offset = offset;
    return e;
  }

  ExprP conditional() {
    DepthGuard guard(*this);
    ExprP e = orExpr();
    while (isName("if")) {
      const std::size_t off = next().offset;
      // In "x if p else y" the value comes first, so the part already parsed becomes `a` of the
      // new node. The else part calls conditional() again, which makes chains group to the right:
      // "x if p else y if q else z" tries p, then q.
      auto cond = make(Expr::Cond, off);
      cond->b = orExpr();
      if (isName("else")) {
        next();
        cond->c = conditional();
      }
      cond->a = std::move(e);
      e = std::move(cond);
    }
    return e;
  }
  ExprP orExpr() {
    ExprP e = andExpr();
    while (isName("or")) {
      auto n = make(Expr::Or, next().offset);
      n->a = std::move(e);
      n->b = andExpr();
      e = std::move(n);
    }
    return e;
  }
  ExprP andExpr() {
    ExprP e = notExpr();
    while (isName("and")) {
      auto n = make(Expr::And, next().offset);
      n->a = std::move(e);
      n->b = notExpr();
      e = std::move(n);
    }
    return e;
  }
  ExprP notExpr() {
    // "not" binds looser than comparisons, so "not a == b" negates the whole comparison. "a not in
    // b" is not handled here but in compare(), after its left side.
    if (isName("not")) {
      DepthGuard guard(*this);
      auto n = make(Expr::Not, next().offset);
      n->a = notExpr();
      return n;
    }
    return compare();
  }
  ExprP compare() {
    ExprP e = concat();
    while (true) {
      const std::size_t off = peek().offset;
      if (isOp("==") || isOp("!=") || isOp("<") || isOp(">") || isOp("<=") || isOp(">=")) {
        auto n = make(Expr::Binary, off);
        n->name = next().text;
        n->a = std::move(e);
        n->b = concat();
        e = std::move(n);
      } else if (isName("in") || (isName("not") && isName("in", 1))) {
        // "not in" is two tokens, recognised by looking one ahead, and becomes a single In node
        // with `negate` set.
        auto n = make(Expr::In, off);
        if (isName("not")) {
          n->negate = true;
          next();
        }
        next();
        n->a = std::move(e);
        n->b = concat();
        e = std::move(n);
      } else {
        return e;
      }
    }
  }
  ExprP concat() {
    ExprP e = sum();
    // "~" binds looser than "+", so "a ~ 1 + 2" joins a with 3.
    while (isOp("~")) {
      auto n = make(Expr::Binary, next().offset);
      n->name = "~";
      n->a = std::move(e);
      n->b = sum();
      e = std::move(n);
    }
    return e;
  }
  ExprP sum() {
    ExprP e = product();
    while (isOp("+") || isOp("-")) {
      auto n = make(Expr::Binary, peek().offset);
      n->name = next().text;
      n->a = std::move(e);
      n->b = product();
      e = std::move(n);
    }
    return e;
  }
  ExprP product() {
    ExprP e = power();
    while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
      auto n = make(Expr::Binary, peek().offset);
      n->name = next().text;
      n->a = std::move(e);
      n->b = power();
      e = std::move(n);
    }
    return e;
  }
  ExprP power() {
    ExprP e = unary();
    // Powers group to the left: 2 ** 3 ** 2 is 8 ** 2, that is 64. A sign belongs to the operand,
    // since unary() reads it, so -2 ** 2 is 4.
    while (isOp("**")) {
      auto n = make(Expr::Binary, next().offset);
      n->name = "**";
      n->a = std::move(e);
      n->b = unary();
      e = std::move(n);
    }
    return e;
  }
  ExprP unary() {
    DepthGuard guard(*this);
    if (isOp("-") || isOp("+")) {
      const Expr::Kind kind = isOp("-") ? Expr::Neg : Expr::Pos;
      auto n = make(kind, next().offset);
      n->a = unary();
      return filters(std::move(n));
    }
    return filters(postfix(primary()));
  }
  void callArgs(Expr& call) {
    expectOp("(");
    while (!isOp(")")) {
      // A name followed by "=" starts a keyword argument. A comparison such as f(a == b) is not
      // mistaken for one, because the lexer reads "==" as a token of its own. A comma before the
      // closing bracket is allowed.
      if (peek().type == Tok::Name && isOp("=", 1)) {
        std::string key = next().text;
        next();
        call.kwargs.emplace_back(std::move(key), expression());
      } else {
        call.args.push_back(expression());
      }
      if (!isOp(",")) break;
      next();
    }
    expectOp(")");
  }
  ExprP postfix(ExprP e) {
    while (true) {
      const std::size_t off = peek().offset;
      if (isOp(".")) {
        next();
        auto n = make(Expr::Attr, off);
        // "pair.0" is another way to write pair[0], so the node is turned into an Item with a
        // literal key.
        if (peek().type == Tok::Int) {
          n->kind = Expr::Item;
          n->b = make(Expr::Literal, off);
          n->b->literal = Value::integer(std::stoll(next().text));
        } else {
          n->name = expectName();
        }
        n->a = std::move(e);
        e = std::move(n);
      } else if (isOp("[")) {
        next();
        // The colons move `part` on and expressions fill the slot it points at, so a slot left out
        // stays null. In x[::2] the slots 0 and 1 are null and slot 2 holds 2. Two expressions
        // with no colon between them meet a filled slot and fail.
        ExprP parts[3];
        bool isSlice = false;
        int part = 0;
        while (!isOp("]")) {
          if (isOp(":")) {
            isSlice = true;
            if (++part > 2) src_.fail(peek().offset, "a slice has at most three parts");
            next();
            continue;
          }
          if (parts[part]) src_.fail(peek().offset, "expected ']'");
          parts[part] = expression();
        }
        expectOp("]");
        auto n = make(isSlice ? Expr::Slice : Expr::Item, off);
        if (!isSlice && !parts[0]) src_.fail(off, "an empty subscript");
        n->a = std::move(e);
        if (isSlice) {
          // `args` has three entries for a slice, whichever of them are null; evaluate() relies on
          // that when it reads them by index.
          n->args.resize(3);
          for (int k = 0; k < 3; ++k) n->args[static_cast<std::size_t>(k)] = std::move(parts[k]);
        } else {
          n->b = std::move(parts[0]);
        }
        e = std::move(n);
      } else if (isOp("(")) {
        auto n = make(Expr::Call, off);
        n->a = std::move(e);
        callArgs(*n);
        e = std::move(n);
      } else {
        return e;
      }
    }
  }
  // Filters and tests bind tighter than the arithmetic operators, as this runs on one operand: "a
  // + b|length" adds a to the length of b. They can be chained, each taking the result so far as
  // its input.
  ExprP filters(ExprP e) {
    while (true) {
      if (isOp("|")) {
        const std::size_t off = next().offset;
        auto n = make(Expr::Filter, off);
        n->name = expectName();
        n->a = std::move(e);
        if (isOp("(")) callArgs(*n);
        // What follows the filter applies to its result: parts|first['text'] takes the first part
        // and then its text.
        e = postfix(std::move(n));
      } else if (isName("is")) {
        const std::size_t off = next().offset;
        auto n = make(Expr::Test, off);
        if (isName("not")) {
          next();
          n->negate = true;
        }
        n->name = peek().type == Tok::Name ? expectName() : "";
        if (n->name.empty()) {
          // "is none" spelled with a keyword-like literal
          src_.fail(off, "expected a test name");
        }
        n->a = std::move(e);
        if (isOp("(")) {
          callArgs(*n);
        } else if (peek().type == Tok::String || peek().type == Tok::Int || peek().type == Tok::Float ||
                   (peek().type == Tok::Name && !isName("and") && !isName("or") && !isName("else") &&
                    !isName("if") && !isName("in") && !isName("is") && !isName("not"))) {
          n->args.push_back(primary());
        }
        e = std::move(n);
      } else {
        return e;
      }
    }
  }
  ExprP primary() {
    // This level too takes part in the depth count, since brackets, lists and dicts lead back to
    // expression().
    DepthGuard guard(*this);
    const Token t = next();
    switch (t.type) {
      case Tok::String: {
        auto n = make(Expr::Literal, t.offset);
        std::string s = t.text;
        while (peek().type == Tok::String) s += next().text;  // adjacent literals join
        n->literal = Value::string(std::move(s));
        return n;
      }
      case Tok::Int: {
        auto n = make(Expr::Literal, t.offset);
        n->literal = Value::integer(std::stoll(t.text));
        return n;
      }
      case Tok::Float: {
        auto n = make(Expr::Literal, t.offset);
        n->literal = Value::real(std::strtod(t.text.c_str(), nullptr));
        return n;
      }
      case Tok::Name: {
        auto n = make(Expr::Literal, t.offset);
        // The constants are accepted in Jinja's and in Python's spelling. They are settled here,
        // so a variable named "true" could not be reached by that name.
        if (t.text == "true" || t.text == "True") n->literal = Value::boolean(true);
        else if (t.text == "false" || t.text == "False") n->literal = Value::boolean(false);
        else if (t.text == "none" || t.text == "None") n->literal = Value::none();
        else {
          n->kind = Expr::Name;
          n->name = t.text;
        }
        return n;
      }
      case Tok::Op:
        if (t.text == "(") {
          ExprP first = expression();
          // The comma makes the tuple: (a) is just a, while (a,) is a list of one.
          if (isOp(",")) {  // a tuple, as a list
            auto l = make(Expr::ListLit, t.offset);
            l->args.push_back(std::move(first));
            while (isOp(",")) {
              next();
              if (isOp(")")) break;
              l->args.push_back(expression());
            }
            expectOp(")");
            return l;
          }
          expectOp(")");
          return first;
        }
        if (t.text == "[") {
          auto l = make(Expr::ListLit, t.offset);
          while (!isOp("]")) {
            l->args.push_back(expression());
            if (!isOp(",")) break;
            next();
          }
          expectOp("]");
          return l;
        }
        if (t.text == "{") {
          // Keys are full expressions, so a bare word is a variable to look up and not the name of
          // the key. Whether a key is text is checked on evaluation.
          auto d = make(Expr::DictLit, t.offset);
          while (!isOp("}")) {
            ExprP k = expression();
            expectOp(":");
            d->items.emplace_back(std::move(k), expression());
            if (!isOp(",")) break;
            next();
          }
          expectOp("}");
          return d;
        }
        [[fallthrough]];
      default: src_.fail(t.offset, t.type == Tok::End ? "an expression is missing" : "unexpected '" + t.text + "'");
    }
  }

  const Source& src_;
  std::vector<Token> toks_;
  std::size_t at_ = 0;
  int depth_ = 0;
  const TemplateLimits& limits_;
};

// ---- template structure -----------------------------------------------------

struct Tag {
  enum Kind { Text, Output, Statement } kind;
  std::size_t offset;
  std::string text;
  std::vector<Token> tokens;
};

// Splits the source at "{{", "{%" and "{#" and applies the white-space rules on the way, so later
// steps see the text just as it will be printed. Comments leave no tag behind. `stripNext` carries
// a "-" at the end of one tag to the text after it, and `lineStarting` tells whether that text
// begins a line.
std::vector<Tag> lexTemplate(const Source& src) {
  std::vector<Tag> tags;
  std::string_view t = src.text;
  std::size_t pos = 0;
  bool lineStarting = true;
  bool stripNext = false;
  auto isWs = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (pos <= t.size()) {
    std::size_t open = pos;
    while (true) {
      open = t.find('{', open);
      // A brace followed by something else is ordinary text, which lets a template contain JSON;
      // so is a single brace at the very end.
      if (open == std::string_view::npos || open + 1 >= t.size()) {
        open = std::string_view::npos;
        break;
      }
      const char k = t[open + 1];
      if (k == '{' || k == '%' || k == '#') break;
      ++open;
    }
    std::string text(t.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos));
    // This runs before the rules for the left side of the next tag, so a text of blanks between
    // two tags may be gone already when they look at it.
    if (stripNext) {
      std::size_t b = 0;
      while (b < text.size() && isWs(text[b])) ++b;
      text.erase(0, b);
      stripNext = false;
    }
    if (open == std::string_view::npos) {
      if (!text.empty()) tags.push_back({Tag::Text, pos, std::move(text), {}});
      break;
    }
    const char kind = t[open + 1];
    const char sign = open + 2 < t.size() ? t[open + 2] : '\0';
    // "-" removes the white space before the tag, line breaks included, and not just the blanks on
    // its own line.
    if (sign == '-') {
      while (!text.empty() && isWs(text.back())) text.pop_back();
    } else if (sign != '+' && kind != '{') {
      // Blanks between the start of the line and a statement or comment are dropped (Jinja's
      // lstrip_blocks), so that tags can be indented. If the text has no line break, it counts as
      // the start of a line only when `lineStarting` is set: in "{{ a }}  {% if b %}" the two
      // spaces stay. "{{" keeps its indentation, and "{%+" asks to keep it.
      const std::size_t lpos = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
      if (lpos > 0 || lineStarting) {
        // An empty tail has nothing to erase, hence the start value. One character other than
        // white space keeps the whole tail.
        bool blank = lpos < text.size();
        for (std::size_t k = lpos; k < text.size(); ++k) blank = blank && isWs(text[k]);
        if (blank) text.erase(lpos);
      }
    }
    if (!text.empty()) tags.push_back({Tag::Text, pos, std::move(text), {}});
    std::size_t inner = open + 2 + ((sign == '-' || sign == '+') ? 1 : 0);
    std::size_t end = 0;
    bool rightStrip = false;
    if (kind == '#') {
      end = t.find("#}", inner);
      if (end == std::string_view::npos) src.fail(open, "the comment is not closed");
      // The first test keeps the two ends of the comment apart: without it, the "-" that opens
      // "{#-#}" would also be read as the one that closes it.
      rightStrip = end > inner && t[end - 1] == '-';
      end += 2;
    } else {
      const std::string_view close = kind == '{' ? "}}" : "%}";
      // lexTag moves `inner` to the end of the tag. It skips over strings, so a closing marker
      // inside quotes does not end the tag, which a plain search for "}}" would get wrong.
      std::vector<Token> tokens = lexTag(src, inner, close);
      if (t[inner] == '-') rightStrip = true;
      // The end is past the optional sign and the two characters of the marker: 3 bytes for "-%}",
      // 2 for "%}".
      end = inner + (t[inner] == '-' || t[inner] == '+' ? 1 : 0) + 2;
      tags.push_back({kind == '{' ? Tag::Output : Tag::Statement, open, {}, std::move(tokens)});
    }
    pos = end;
    lineStarting = false;
    if (rightStrip) {
      stripNext = true;
    } else if (kind != '{' && pos < t.size() && t[pos] == '\n') {
      ++pos;  // trim_blocks
      lineStarting = true;
    }
    if (pos == t.size()) break;
  }
  return tags;
}

// Turns the flat list of tags into nested bodies. block() collects nodes and hands statements to
// statement(), which calls block() again for what the statement encloses. Both move along the same
// position `at_`, and the tags are consumed, so build() can run once.
class Builder {
 public:
  Builder(const Source& src, std::vector<Tag> tags, const TemplateLimits& limits)
      : src_(src), tags_(std::move(tags)), limits_(limits) {}

  Body build() {
    Body body = block({});
    if (at_ < tags_.size()) src_.fail(tags_[at_].offset, "unexpected '" + keyword(tags_[at_]) + "'");
    return body;
  }

 private:
  // The word that opens a statement, or an empty text for the other tags, so an output such as {{
  // endif }} cannot close a block.
  static std::string keyword(const Tag& tag) {
    return tag.kind == Tag::Statement && !tag.tokens.empty() ? tag.tokens.front().text : "";
  }

  // Nodes until one of `ends` (left unconsumed) or the end of the template.
  Body block(const std::vector<std::string>& ends) {
    if (++depth_ > limits_.maxDepth) src_.fail(at_ < tags_.size() ? tags_[at_].offset : 0, "blocks are nested too deeply");
    Body body;
    while (at_ < tags_.size()) {
      Tag& tag = tags_[at_];
      if (tag.kind == Tag::Text) {
        auto n = std::make_unique<Node>();
        n->kind = Node::Text;
        // The text is moved out of the tag, which is not visited again.
        n->text = std::move(tag.text);
        body.push_back(std::move(n));
        ++at_;
        continue;
      }
      if (tag.kind == Tag::Output) {
        Parser p(src_, std::move(tag.tokens), limits_);
        auto n = std::make_unique<Node>();
        n->kind = Node::Output;
        n->offset = tag.offset;
        n->expr = p.expression();
        // The expression must use up the tag: in {{ a b }} the parser stops after a, and the check
        // reports b.
        p.expectEnd();
        body.push_back(std::move(n));
        ++at_;
        continue;
      }
      const std::string kw = keyword(tag);
      // The closing tag stays in place so that the caller can see which of its words ended the
      // body, or that none did and the tags ran out.
      if (std::find(ends.begin(), ends.end(), kw) != ends.end()) break;
      body.push_back(statement());
    }
    --depth_;
    return body;
  }

  // Reports the place where the block was opened, which is more use than the end of the template,
  // where the lack is noticed. The tag itself is not consumed.
  void expectKeyword(const std::string& kw, std::size_t openedAt) {
    if (at_ >= tags_.size() || keyword(tags_[at_]) != kw) src_.fail(openedAt, "'" + kw + "' is missing");
  }

  std::unique_ptr<Node> statement() {
    // The reference stays good while nested blocks are read, because tags_ does not change its
    // size. The tokens are moved into the parser just below; `kw` must be copied first, and from
    // then on only the offset of the tag is used.
    Tag& tag = tags_[at_++];
    if (tag.tokens.empty()) src_.fail(tag.offset, "an empty tag");
    const std::string kw = tag.tokens.front().text;
    Parser p(src_, std::move(tag.tokens), limits_);
    p.next();
    auto n = std::make_unique<Node>();
    n->offset = tag.offset;
    if (kw == "if") {
      n->kind = Node::If;
      ExprP cond = p.expression();
      p.expectEnd();
      Body body = block({"elif", "else", "endif"});
      n->branches.emplace_back(std::move(cond), std::move(body));
      while (true) {
        if (at_ >= tags_.size()) src_.fail(tag.offset, "'endif' is missing");
        Tag& t = tags_[at_++];
        const std::string k = keyword(t);
        Parser q(src_, std::move(t.tokens), limits_);
        q.next();
        if (k == "elif") {
          ExprP c = q.expression();
          q.expectEnd();
          Body b = block({"elif", "else", "endif"});
          n->branches.emplace_back(std::move(c), std::move(b));
        } else if (k == "else") {
          q.expectEnd();
          // The endif is checked but left in place. The next turn of the loop takes it and leaves
          // through the last branch, which is the way out for an if without an else as well.
          n->elseBody = block({"endif"});
          expectKeyword("endif", tag.offset);
        } else {
          q.expectEnd();
          break;
        }
      }
    } else if (kw == "for") {
      n->kind = Node::For;
      n->targets.push_back(p.expectName());
      while (p.isOp(",")) {
        p.next();
        n->targets.push_back(p.expectName());
      }
      if (!p.isName("in")) src_.fail(p.peek().offset, "expected 'in'");
      p.next();
      // The iterable stops before a trailing "if" filter.
      n->expr = parseIterable(p);
      if (p.isName("if")) {
        p.next();
        n->filter = p.expression();
      }
      if (p.isName("recursive")) src_.fail(p.peek().offset, "recursive loops are not supported");
      p.expectEnd();
      n->body = block({"else", "endfor"});
      // This else runs when the loop has no items. Its tag is skipped without being parsed.
      if (at_ < tags_.size() && keyword(tags_[at_]) == "else") {
        ++at_;
        n->elseBody = block({"endfor"});
      }
      expectKeyword("endfor", tag.offset);
      ++at_;
    } else if (kw == "set") {
      n->kind = Node::Set;
      n->targets.push_back(p.expectName());
      // Two targets mean an attribute of a namespace, as in "set ns.found = true"; assign() tells
      // the cases apart by the count.
      if (p.isOp(".")) {
        p.next();
        n->targets.push_back(p.expectName());
      }
      if (!p.isOp("=")) src_.fail(p.peek().offset, "block assignments are not supported");
      p.next();
      n->expr = p.expression();
      p.expectEnd();
    } else if (kw == "break" || kw == "continue") {
      n->kind = kw == "break" ? Node::Break : Node::Continue;
      p.expectEnd();
    } else if (kw == "generation") {
      // The tag marks a part of the text and has no effect on it: the body is printed in place, in
      // the scope around it.
      n->kind = Node::Block;
      p.expectEnd();
      n->body = block({"endgeneration"});
      expectKeyword("endgeneration", tag.offset);
      ++at_;
    } else {
      src_.fail(tag.offset, "'" + kw + "' is not supported");
    }
    return n;
  }

  ExprP parseIterable(Parser& p) {
    // An "if" here belongs to the loop, not to a conditional expression.
    return p.expressionWithoutCondition();
  }

  const Source& src_;
  std::vector<Tag> tags_;
  std::size_t at_ = 0;
  int depth_ = 0;
  const TemplateLimits& limits_;
};

// ---- evaluation ------------------------------------------------------------

struct BreakSignal {};
// Thrown to leave the bodies between a break or continue and its loop; executeFor catches both.
// They carry no data.
struct ContinueSignal {};

// The state of one rendering: the variables, the output so far and the counters checked against
// the limits. scopes[0] holds the built-ins and the caller's variables, scopes[1] what the
// template sets at its top level, and each running loop adds one more.
struct Context {
  const Source* src;
  const TemplateLimits* limits;
  std::vector<std::map<std::string, Value>> scopes;  // [0] globals
  std::string out;
  std::size_t steps = 0;
  ChatTemplate::Clock clock;

  void step(std::size_t offset) {
    // Writes and turns of a loop are counted. A loop with an empty body therefore uses up its
    // steps too and cannot run on past the limit.
    if (++steps > limits->maxSteps) src->fail(offset, "the template runs too long");
  }
  void write(std::string_view s, std::size_t offset) {
    step(offset);
    // Checked before the text is added, so the output does not grow past the limit.
    if (out.size() + s.size() > limits->maxOutputBytes) src->fail(offset, "the output is too large");
    out.append(s);
  }
  Value lookup(const std::string& name) const {
    // The innermost scope wins, so a loop variable hides an outer one of the same name until the
    // loop ends. A missing name is no error yet: the value remembers the name, and an error is
    // raised when something is read from it or it is called.
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it)
      if (auto f = it->find(name); f != it->end()) return f->second;
    return Value::undefined(name);
  }
};

[[noreturn]] void failAt(Context& ctx, std::size_t offset, const std::string& message) { ctx.src->fail(offset, message); }

std::string typeName(const Value& v) {
  switch (v.kind) {
    case Value::Undefined: return "undefined";
    case Value::None: return "NoneType";
    case Value::Bool: return "bool";
    case Value::Int: return "int";
    case Value::Float: return "float";
    case Value::String: return "str";
    case Value::ListK: return "list";
    case Value::DictK: return "dict";
    case Value::Function: return "function";
  }
  return "?";
}

// Counts negative indexes from the end: -1 of 3 is 2. The result can still be out of range, as -5
// of 3 gives -2, so callers check it.
long long normIndex(long long index, std::size_t size) { return index < 0 ? index + static_cast<long long>(size) : index; }

// The items a loop sees, as a new list: the keys of a dict, the characters of a text, and nothing
// for an undefined value, so a loop over a missing variable is skipped and raises no error. None,
// numbers and functions do raise one.
List iterate(Context& ctx, const Value& v, std::size_t offset) {
  switch (v.kind) {
    case Value::Undefined: return {};
    case Value::ListK: return *v.list;
    case Value::DictK: {
      List keys;
      for (const auto& [k, e] : *v.dict) keys.push_back(Value::string(k));
      return keys;
    }
    case Value::String: {
      List chars;
      for (char32_t c : codePoints(v.s)) chars.push_back(Value::string(utf8(std::u32string(1, c))));
      return chars;
    }
    default: failAt(ctx, offset, "'" + typeName(v) + "' object is not iterable");
  }
}

Value sliceOf(Context& ctx, const Value& v, std::optional<long long> start, std::optional<long long> stop,
              std::optional<long long> stepArg, std::size_t offset) {
  const long long step = stepArg.value_or(1);
  if (step == 0) failAt(ctx, offset, "slice step cannot be zero");
  // Finds the positions to take, the same way for lists and texts. Negative bounds count from the
  // end first, and then bounds outside the sequence are pulled in, so a slice that is too long is
  // shortened and is not an error. [-2:] of five items starts at 3 and takes 3 and 4.
  auto indices = [&](std::size_t size) {
    const long long n = static_cast<long long>(size);
    auto clampIdx = [&](std::optional<long long> x, long long dflt) {
      if (!x) return dflt;
      long long i = *x < 0 ? *x + n : *x;
      if (step > 0) return std::clamp(i, 0LL, n);
      // Going backwards, the end must be able to lie before index 0, hence the lower bound of -1.
      // [::-1] of five items runs from 4 while i > -1 and so includes 0.
      return std::clamp(i, -1LL, n - 1);
    };
    const long long b = clampIdx(start, step > 0 ? 0 : n - 1);
    const long long e = clampIdx(stop, step > 0 ? n : -1);
    std::vector<std::size_t> out;
    for (long long i = b; step > 0 ? i < e : i > e; i += step) out.push_back(static_cast<std::size_t>(i));
    return out;
  };
  if (v.kind == Value::ListK) {
    List l;
    for (std::size_t i : indices(v.list->size())) l.push_back((*v.list)[i]);
    return Value::makeList(std::move(l));
  }
  if (v.kind == Value::String) {
    const std::u32string cps = codePoints(v.s);
    std::u32string r;
    for (std::size_t i : indices(cps.size())) r += cps[i];
    return Value::string(utf8(r));
  }
  if (v.kind == Value::Undefined) return v;
  failAt(ctx, offset, "'" + typeName(v) + "' object is not subscriptable");
}

// Indexing with [ ]. A missing key or an index out of range gives an undefined value, which lets a
// template test it with "is defined". Reading from a value that is itself undefined is an error,
// so one missing level is tolerated and two are not.
Value getItem(Context& ctx, const Value& obj, const Value& key, std::size_t offset) {
  if (obj.kind == Value::DictK) {
    if (key.kind == Value::String)
      if (const Value* f = obj.find(key.s)) return *f;
    return Value::undefined();
  }
  // A boolean index passes as 0 or 1; a float does not and gives an undefined value.
  if (obj.kind == Value::ListK && key.isNumber() && key.kind != Value::Float) {
    const long long i = normIndex(key.integral(), obj.list->size());
    if (i < 0 || i >= static_cast<long long>(obj.list->size())) return Value::undefined();
    return (*obj.list)[static_cast<std::size_t>(i)];
  }
  if (obj.kind == Value::String && key.isNumber() && key.kind != Value::Float) {
    const std::u32string cps = codePoints(obj.s);
    const long long i = normIndex(key.integral(), cps.size());
    if (i < 0 || i >= static_cast<long long>(cps.size())) return Value::undefined();
    return Value::string(utf8(std::u32string(1, cps[static_cast<std::size_t>(i)])));
  }
  if (obj.kind == Value::Undefined) {
    failAt(ctx, offset, "'" + (obj.s.empty() ? std::string("value") : obj.s) + "' is undefined");
  }
  return Value::undefined();
}

// Access with a dot reads the keys of a dict. The undefined result carries the name: if
// message.tool is missing, message.tool.id fails with "'tool' is undefined". Methods are not found
// here but when the attribute is called.
Value getAttr(Context& ctx, const Value& obj, const std::string& name, std::size_t offset) {
  if (obj.kind == Value::DictK) {
    if (const Value* f = obj.find(name)) return *f;
    return Value::undefined(name);
  }
  if (obj.kind == Value::Undefined)
    failAt(ctx, offset, "'" + (obj.s.empty() ? std::string("value") : obj.s) + "' is undefined");
  return Value::undefined(name);
}

std::string str(const Value& v) { return pythonStr(v); }

// Fetches a parameter by position, or else by name. An undefined result means it was not given,
// and callers put their default in its place.
Value arg(std::vector<Value>& args, std::vector<std::pair<std::string, Value>>& kwargs, std::size_t index,
          const std::string& name) {
  if (index < args.size()) return args[index];
  for (auto& [k, v] : kwargs)
    if (k == name) return v;
  return Value::undefined();
}

std::string requireString(Context& ctx, const Value& v, std::size_t offset, const std::string& what) {
  if (v.kind != Value::String) failAt(ctx, offset, what + " needs a string, not " + typeName(v));
  return v.s;
}

std::vector<std::string> pythonSplit(const std::string& s, const std::optional<std::string>& sep, long long maxSplit) {
  std::vector<std::string> out;
  if (sep) {
    std::size_t from = 0;
    // A negative maxSplit sets no limit. Otherwise splitting stops after that many pieces, and the
    // rest follows as one more: "a,b,c" split once gives "a" and "b,c". Two separators in a row
    // give an empty piece between them.
    while (maxSplit < 0 || static_cast<long long>(out.size()) < maxSplit) {
      const std::size_t at = s.find(*sep, from);
      if (at == std::string::npos) break;
      out.push_back(s.substr(from, at - from));
      from = at + sep->size();
    }
    out.push_back(s.substr(from));
    return out;
  }
  const std::u32string cps = codePoints(s);
  std::size_t k = 0;
  // Without a separator, runs of white space count as one and leave no empty pieces: "  a  b "
  // gives "a" and "b", and a text of blanks gives nothing.
  while (k < cps.size()) {
    while (k < cps.size() && isPythonSpace(cps[k])) ++k;
    if (k >= cps.size()) break;
    if (maxSplit >= 0 && static_cast<long long>(out.size()) >= maxSplit) {
      std::size_t e = cps.size();
      while (e > k && isPythonSpace(cps[e - 1])) --e;
      out.push_back(utf8(cps.substr(k, e - k)));
      break;
    }
    std::size_t b = k;
    while (k < cps.size() && !isPythonSpace(cps[k])) ++k;
    out.push_back(utf8(cps.substr(b, k - b)));
  }
  return out;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // An empty search text would match at the same place again and again, so the text is returned as
  // it is.
  if (from.empty()) return s;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = s.find(from, pos);
    if (at == std::string::npos) break;
    out += s.substr(pos, at - pos) + to;
    pos = at + from.size();
  }
  return out + s.substr(pos);
}

std::string titleCase(const std::string& s, bool capitalizeOnly) {
  std::string out;
  bool startWord = true;
  bool first = true;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (capitalizeOnly) {
      out += first ? static_cast<char>(std::toupper(u)) : static_cast<char>(std::tolower(u));
    } else {
      out += startWord ? static_cast<char>(std::toupper(u)) : static_cast<char>(std::tolower(u));
      // A character that is not a letter makes the next one start a word, so "it's ok" becomes
      // "It'S Ok", as Python's title() has it.
      startWord = !std::isalpha(u);
    }
    first = false;
  }
  return out;
}

std::string asciiCase(std::string s, bool upper) {
  for (char& c : s) c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The length of a text is in characters, not bytes, in line with indexing and slicing. An
// undefined value has length 0.
std::size_t lengthOf(Context& ctx, const Value& v, std::size_t offset) {
  switch (v.kind) {
    case Value::String: return codePoints(v.s).size();
    case Value::ListK: return v.list->size();
    case Value::DictK: return v.dict->size();
    case Value::Undefined: return 0;
    default: failAt(ctx, offset, "object of type '" + typeName(v) + "' has no len()");
  }
}

// The methods that texts and dicts have in a template. An unknown name is an error at the time of
// the call, so a call in a branch that is not taken does no harm.
Value callMethod(Context& ctx, const Value& obj, const std::string& name, std::vector<Value>& args,
                 std::vector<std::pair<std::string, Value>>& kwargs, std::size_t offset) {
  auto optString = [&](std::size_t i, const std::string& key) -> std::optional<std::string> {
    Value v = arg(args, kwargs, i, key);
    // None counts as not given, so strip(none) removes white space as strip() does.
    if (v.kind == Value::Undefined || v.kind == Value::None) return std::nullopt;
    return requireString(ctx, v, offset, name);
  };
  if (obj.kind == Value::String) {
    const std::string& s = obj.s;
    if (name == "strip") return Value::string(strip(s, true, true, optString(0, "chars")));
    if (name == "lstrip") return Value::string(strip(s, true, false, optString(0, "chars")));
    if (name == "rstrip") return Value::string(strip(s, false, true, optString(0, "chars")));
    if (name == "upper") return Value::string(asciiCase(s, true));
    if (name == "lower") return Value::string(asciiCase(s, false));
    if (name == "title") return Value::string(titleCase(s, false));
    if (name == "capitalize") return Value::string(titleCase(s, true));
    if (name == "startswith" || name == "endswith") {
      Value a = arg(args, kwargs, 0, "prefix");
      // Python takes a tuple of choices here, and tuples are lists in this code. One match is
      // enough.
      List options = a.kind == Value::ListK ? *a.list : List{a};
      for (const Value& o : options) {
        const std::string p = requireString(ctx, o, offset, name);
        if (name == "startswith" ? s.starts_with(p) : s.ends_with(p)) return Value::boolean(true);
      }
      return Value::boolean(false);
    }
    if (name == "split") {
      Value m = arg(args, kwargs, 1, "maxsplit");
      List parts;
      for (auto& p : pythonSplit(s, optString(0, "sep"), m.isNumber() ? m.integral() : -1))
        parts.push_back(Value::string(std::move(p)));
      return Value::makeList(std::move(parts));
    }
    if (name == "replace") {
      return Value::string(replaceAll(s, requireString(ctx, arg(args, kwargs, 0, "old"), offset, name),
                                      requireString(ctx, arg(args, kwargs, 1, "new"), offset, name)));
    }
    if (name == "join") {
      std::string out;
      const List items = iterate(ctx, arg(args, kwargs, 0, "iterable"), offset);
      // The text is the separator: ", ".join(items) puts it before each item but the first. Items
      // that are not text are converted.
      for (std::size_t k = 0; k < items.size(); ++k) out += (k ? s : "") + str(items[k]);
      return Value::string(std::move(out));
    }
    if (name == "find") {
      const auto at = s.find(requireString(ctx, arg(args, kwargs, 0, "sub"), offset, name));
      // std::string finds a byte position; measuring the text before it gives the index in
      // characters that slices expect.
      return Value::integer(at == std::string::npos ? -1 : static_cast<long long>(codePoints(s.substr(0, at)).size()));
    }
  }
  // A namespace is left out, so on it these calls fail.
  if (obj.kind == Value::DictK && !obj.isNamespace) {
    if (name == "items") {
      List l;
      for (const auto& [k, v] : *obj.dict) l.push_back(Value::makeList({Value::string(k), v}));
      return Value::makeList(std::move(l));
    }
    if (name == "keys" || name == "values") {
      List l;
      for (const auto& [k, v] : *obj.dict) l.push_back(name == "keys" ? Value::string(k) : v);
      return Value::makeList(std::move(l));
    }
    if (name == "get") {
      Value key = arg(args, kwargs, 0, "key");
      // A key that is present wins even if its value is None; the default stands in for a missing
      // key, and None for a missing default.
      if (key.kind == Value::String)
        if (const Value* f = obj.find(key.s)) return *f;
      Value d = arg(args, kwargs, 1, "default");
      return d.kind == Value::Undefined ? Value::none() : d;
    }
  }
  failAt(ctx, offset, "'" + typeName(obj) + "' object has no method '" + name + "'");
}

// The tests behind "is". The negation of "is not" is applied by evaluate(), not here.
bool runTest(Context& ctx, const std::string& name, const Value& v, std::vector<Value>& args, std::size_t offset) {
  if (name == "defined") return v.kind != Value::Undefined;
  if (name == "undefined") return v.kind == Value::Undefined;
  if (name == "none") return v.kind == Value::None;
  if (name == "string") return v.kind == Value::String;
  // Here a boolean is not a number, unlike in arithmetic.
  if (name == "number") return v.kind == Value::Int || v.kind == Value::Float;
  if (name == "integer") return v.kind == Value::Int;
  if (name == "float") return v.kind == Value::Float;
  if (name == "boolean") return v.kind == Value::Bool;
  if (name == "true") return v.kind == Value::Bool && v.b;
  if (name == "false") return v.kind == Value::Bool && !v.b;
  if (name == "mapping") return v.kind == Value::DictK;
  if (name == "iterable") return v.kind == Value::ListK || v.kind == Value::DictK || v.kind == Value::String || v.kind == Value::Undefined;
  if (name == "sequence") return v.kind == Value::ListK || v.kind == Value::DictK || v.kind == Value::String;
  if (name == "callable") return v.kind == Value::Function;
  if (name == "odd" || name == "even") {
    if (!v.isNumber()) failAt(ctx, offset, "'" + name + "' needs a number");
    // Comparing with 0 and not with 1 makes it work below zero, where the remainder of -3 is -1.
    return (v.integral() % 2 != 0) == (name == "odd");
  }
  if (name == "eq" || name == "equalto" || name == "==") return !args.empty() && equal(v, args[0]);
  if (name == "ne" || name == "!=") return !args.empty() && !equal(v, args[0]);
  if (name == "in") {
    if (args.empty()) return false;
    for (const Value& e : iterate(ctx, args[0], offset))
      if (equal(e, v)) return true;
    return false;
  }
  failAt(ctx, offset, "no test named '" + name + "'");
}

Value evaluate(Context& ctx, const Expr& e);

// The filters behind "|". `v` is the value on the left. Names are looked up when the filter runs,
// so an unknown one is reported then and not when the template is loaded.
Value applyFilter(Context& ctx, const std::string& name, const Value& v, std::vector<Value>& args,
                  std::vector<std::pair<std::string, Value>>& kwargs, std::size_t offset) {
  if (name == "trim") {
    Value chars = arg(args, kwargs, 0, "chars");
    // Unlike the strip() method, the filter converts its input to text first, so it also takes
    // numbers and prints a missing value as nothing.
    return Value::string(strip(str(v), true, true,
                               chars.kind == Value::String ? std::optional<std::string>(chars.s) : std::nullopt));
  }
  if (name == "length" || name == "count") return Value::integer(static_cast<long long>(lengthOf(ctx, v, offset)));
  if (name == "string") return Value::string(str(v));
  if (name == "lower") return Value::string(asciiCase(str(v), false));
  if (name == "upper") return Value::string(asciiCase(str(v), true));
  if (name == "capitalize") return Value::string(titleCase(str(v), true));
  if (name == "title") return Value::string(titleCase(str(v), false));
  if (name == "tojson") {
    Value indent = arg(args, kwargs, 0, "indent");
    std::string out;
    // -1 is the mark for the one-line form in toJson().
    toJson(out, v, indent.isNumber() ? static_cast<int>(indent.integral()) : -1, 0);
    return Value::string(std::move(out));
  }
  if (name == "default" || name == "d") {
    Value dflt = arg(args, kwargs, 0, "default_value");
    Value boolean = arg(args, kwargs, 1, "boolean");
    // By default the replacement is used for undefined values alone, so None and "" stay. With a
    // true second argument it replaces whatever is false: ""|default('x') is "", while
    // ""|default('x', true) is x.
    const bool useDefault = truthy(boolean) ? !truthy(v) : v.kind == Value::Undefined;
    return useDefault ? (dflt.kind == Value::Undefined ? Value::string("") : dflt) : v;
  }
  if (name == "first" || name == "last") {
    const List items = iterate(ctx, v, offset);
    if (items.empty()) return Value::undefined();
    return name == "first" ? items.front() : items.back();
  }
  if (name == "join") {
    Value sep = arg(args, kwargs, 0, "d");
    Value attribute = arg(args, kwargs, 1, "attribute");
    std::string out;
    const List items = iterate(ctx, v, offset);
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k) out += sep.kind == Value::Undefined ? "" : str(sep);
      // With an attribute, the items are dicts and that key of each is joined: parts|join(', ',
      // attribute='text').
      out += str(attribute.kind == Value::String ? getAttr(ctx, items[k], attribute.s, offset) : items[k]);
    }
    return Value::string(std::move(out));
  }
  if (name == "list") return Value::makeList(iterate(ctx, v, offset));
  if (name == "reverse") {
    // Reversing code points keeps characters of several bytes intact, and a text stays a text here
    // where iterate() would make a list of it.
    if (v.kind == Value::String) {
      std::u32string cps = codePoints(v.s);
      std::reverse(cps.begin(), cps.end());
      return Value::string(utf8(cps));
    }
    List items = iterate(ctx, v, offset);
    std::reverse(items.begin(), items.end());
    return Value::makeList(std::move(items));
  }
  if (name == "items") {
    if (v.kind == Value::Undefined) return Value::makeList();
    if (v.kind != Value::DictK) failAt(ctx, offset, "'items' needs a mapping");
    std::vector<Value> none;
    std::vector<std::pair<std::string, Value>> noKw;
    return callMethod(ctx, v, "items", none, noKw, offset);
  }
  if (name == "replace") {
    return Value::string(replaceAll(str(v), str(arg(args, kwargs, 0, "old")), str(arg(args, kwargs, 1, "new"))));
  }
  if (name == "int") {
    if (v.isNumber()) return Value::integer(v.integral());
    if (v.kind == Value::String) {
      char* end = nullptr;
      const long long x = std::strtoll(v.s.c_str(), &end, 10);
      // The whole text must be a number: "12" gives 12, while "12px" and "" give 0.
      return Value::integer(end && *end == '\0' && !v.s.empty() ? x : 0);
    }
    return Value::integer(0);
  }
  if (name == "float") {
    if (v.isNumber()) return Value::real(v.number());
    if (v.kind == Value::String) return Value::real(std::strtod(v.s.c_str(), nullptr));
    return Value::real(0);
  }
  if (name == "abs") {
    if (v.kind == Value::Float) return Value::real(std::fabs(v.f));
    if (v.isNumber()) return Value::integer(std::llabs(v.integral()));
    failAt(ctx, offset, "'abs' needs a number");
  }
  if (name == "selectattr" || name == "rejectattr" || name == "select" || name == "reject") {
    const bool byAttr = name.ends_with("attr");
    const bool keep = name.starts_with("select");
    // The attr forms have the attribute's name in front, which moves the test by one place. For
    // selectattr('role', 'equalto', 'user') testAt is 1, the test is "equalto" and testArgs holds
    // "user".
    const std::size_t testAt = byAttr ? 1 : 0;
    const Value attribute = byAttr ? arg(args, kwargs, 0, "attribute") : Value::undefined();
    const Value test = arg(args, kwargs, testAt, "test");
    std::vector<Value> testArgs(args.size() > testAt + 1 ? args.begin() + static_cast<long>(testAt + 1) : args.end(), args.end());
    List out;
    for (const Value& item : iterate(ctx, v, offset)) {
      const Value subject = byAttr ? getAttr(ctx, item, str(attribute), offset) : item;
      // Without a test the item, or its attribute, is judged by its truth. The reject forms differ
      // just in keeping what fails.
      const bool pass = test.kind == Value::String ? runTest(ctx, test.s, subject, testArgs, offset) : truthy(subject);
      if (pass == keep) out.push_back(item);
    }
    return Value::makeList(std::move(out));
  }
  if (name == "map") {
    // The index of 99 lies beyond the arguments in practice, so the attribute is found by keyword
    // alone. A first positional argument is the name of a filter to run on the items.
    const Value attribute = arg(args, kwargs, 99, "attribute");
    List out;
    for (const Value& item : iterate(ctx, v, offset)) {
      if (attribute.kind == Value::String) {
        out.push_back(getAttr(ctx, item, attribute.s, offset));
      } else {
        const Value filterName = arg(args, kwargs, 0, "name");
        std::vector<Value> none;
        std::vector<std::pair<std::string, Value>> noKw;
        out.push_back(applyFilter(ctx, str(filterName), item, none, noKw, offset));
      }
    }
    return Value::makeList(std::move(out));
  }
  failAt(ctx, offset, "no filter named '" + name + "'");
}

// Operators with both sides already evaluated. The cases for text and lists come first; what they
// do not take must be two numbers or fails with the names of the types.
Value binary(Context& ctx, const std::string& op, const Value& a, const Value& b, std::size_t offset) {
  if (op == "==") return Value::boolean(equal(a, b));
  if (op == "!=") return Value::boolean(!equal(a, b));
  if (op == "~") return Value::string(str(a) + str(b));
  if (op == "<" || op == ">" || op == "<=" || op == ">=") {
    int c = 0;
    // `c` is -1, 0 or 1, and the four operators read it below. Texts are compared by bytes, which
    // for UTF-8 is the order of their code points, as in Python.
    if (a.isNumber() && b.isNumber()) c = a.number() < b.number() ? -1 : a.number() > b.number() ? 1 : 0;
    else if (a.kind == Value::String && b.kind == Value::String) c = a.s.compare(b.s) < 0 ? -1 : a.s == b.s ? 0 : 1;
    else failAt(ctx, offset, "'" + op + "' is not supported between " + typeName(a) + " and " + typeName(b));
    if (op == "<") return Value::boolean(c < 0);
    if (op == ">") return Value::boolean(c > 0);
    if (op == "<=") return Value::boolean(c <= 0);
    return Value::boolean(c >= 0);
  }
  if (op == "+") {
    if (a.kind == Value::String && b.kind == Value::String) return Value::string(a.s + b.s);
    if (a.kind == Value::ListK && b.kind == Value::ListK) {
      List l = *a.list;
      l.insert(l.end(), b.list->begin(), b.list->end());
      return Value::makeList(std::move(l));
    }
  }
  if (op == "*" && a.kind == Value::String && b.isNumber() && b.kind != Value::Float) {
    std::string out;
    for (long long k = 0; k < b.integral(); ++k) {
      out += a.s;
      // Checked while the text grows, so a large factor stops at the limit and does not fill the
      // memory first. A factor of zero or less gives an empty text.
      if (out.size() > ctx.limits->maxOutputBytes) failAt(ctx, offset, "the string is too large");
    }
    return Value::string(out);
  }
  if (!a.isNumber() || !b.isNumber())
    failAt(ctx, offset, "unsupported operand types for " + op + ": " + typeName(a) + " and " + typeName(b));
  // Two whole numbers give a whole number, and one float makes the result a float. Division with
  // "/" gives a float either way: 4 / 2 is 2.0.
  const bool ints = a.kind != Value::Float && b.kind != Value::Float;
  const double x = a.number(), y = b.number();
  if (op == "+") return ints ? Value::integer(a.integral() + b.integral()) : Value::real(x + y);
  if (op == "-") return ints ? Value::integer(a.integral() - b.integral()) : Value::real(x - y);
  if (op == "*") return ints ? Value::integer(a.integral() * b.integral()) : Value::real(x * y);
  if (op == "/") {
    if (y == 0) failAt(ctx, offset, "division by zero");
    return Value::real(x / y);
  }
  if (op == "//" || op == "%") {
    if (y == 0) failAt(ctx, offset, "division by zero");
    if (ints) {
      long long q = a.integral() / b.integral(), r = a.integral() % b.integral();
      // C++ rounds towards zero, Python downwards. -7 // 2 starts as q = -3 with r = -1; the signs
      // of r and the divisor differ, so q becomes -4 and r becomes 1. The remainder thus takes the
      // sign of the divisor.
      if (r != 0 && ((r < 0) != (b.integral() < 0))) --q, r += b.integral();
      return Value::integer(op == "//" ? q : r);
    }
    const double q = std::floor(x / y);
    return Value::real(op == "//" ? q : x - q * y);
  }
  // A negative exponent gives a float: 2 ** -1 is 0.5.
  if (op == "**") return ints && b.integral() >= 0 ? Value::integer(static_cast<long long>(std::pow(x, y))) : Value::real(std::pow(x, y));
  failAt(ctx, offset, "unknown operator " + op);
}

// Computes the value of an expression by walking its tree. Operands are evaluated as they are
// needed, and the tree is not changed, so a loop body can be evaluated again and again.
Value evaluate(Context& ctx, const Expr& e) {
  switch (e.kind) {
    case Expr::Literal: return e.literal;
    case Expr::Name: return ctx.lookup(e.name);
    case Expr::Attr: return getAttr(ctx, evaluate(ctx, *e.a), e.name, e.offset);
    case Expr::Item: return getItem(ctx, evaluate(ctx, *e.a), evaluate(ctx, *e.b), e.offset);
    case Expr::Slice: {
      const Value obj = evaluate(ctx, *e.a);
      std::optional<long long> parts[3];
      for (int k = 0; k < 3; ++k) {
        if (!e.args[static_cast<std::size_t>(k)]) continue;
        const Value v = evaluate(ctx, *e.args[static_cast<std::size_t>(k)]);
        // None in a slice means the same as a part left out.
        if (v.kind == Value::None) continue;
        if (!v.isNumber() || v.kind == Value::Float) failAt(ctx, e.offset, "slice indices must be integers");
        parts[k] = v.integral();
      }
      return sliceOf(ctx, obj, parts[0], parts[1], parts[2], e.offset);
    }
    case Expr::Call: {
      std::vector<Value> args;
      std::vector<std::pair<std::string, Value>> kwargs;
      for (const auto& a : e.args) args.push_back(evaluate(ctx, *a));
      for (const auto& [k, a] : e.kwargs) kwargs.emplace_back(k, evaluate(ctx, *a));
      // A call on an attribute looks like a method call. The object is evaluated first; a function
      // stored in it under that name has priority, and otherwise callMethod() decides. Other
      // entries do not get in the way: d.items() works even if d has a key "items" that holds
      // text.
      if (e.a->kind == Expr::Attr) {
        const Value obj = evaluate(ctx, *e.a->a);
        if (obj.kind == Value::DictK && obj.find(e.a->name) && obj.find(e.a->name)->kind == Value::Function)
          return (*obj.find(e.a->name)->fn)(ctx, args, kwargs);
        return callMethod(ctx, obj, e.a->name, args, kwargs, e.offset);
      }
      const Value callee = evaluate(ctx, *e.a);
      if (callee.kind != Value::Function) {
        failAt(ctx, e.offset, callee.kind == Value::Undefined ? "'" + callee.s + "' is undefined"
                                                              : "'" + typeName(callee) + "' object is not callable");
      }
      return (*callee.fn)(ctx, args, kwargs);
    }
    case Expr::Filter: {
      std::vector<Value> args;
      std::vector<std::pair<std::string, Value>> kwargs;
      for (const auto& a : e.args) args.push_back(evaluate(ctx, *a));
      for (const auto& [k, a] : e.kwargs) kwargs.emplace_back(k, evaluate(ctx, *a));
      return applyFilter(ctx, e.name, evaluate(ctx, *e.a), args, kwargs, e.offset);
    }
    case Expr::Test: {
      std::vector<Value> args;
      for (const auto& a : e.args) args.push_back(evaluate(ctx, *a));
      const bool r = runTest(ctx, e.name, evaluate(ctx, *e.a), args, e.offset);
      return Value::boolean(r != e.negate);
    }
    case Expr::Neg:
    case Expr::Pos: {
      const Value v = evaluate(ctx, *e.a);
      if (!v.isNumber()) failAt(ctx, e.offset, "bad operand type for unary " + std::string(e.kind == Expr::Neg ? "-" : "+"));
      if (e.kind == Expr::Pos) return v;
      return v.kind == Value::Float ? Value::real(-v.f) : Value::integer(-v.integral());
    }
    case Expr::Not: return Value::boolean(!truthy(evaluate(ctx, *e.a)));
    case Expr::And: {
      Value a = evaluate(ctx, *e.a);
      // "and" and "or" give one of their operands, not a boolean, so "name or 'user'" yields the
      // name or the fallback. The right side is not evaluated when the left one settles it, which
      // protects "m.tool and m.tool.id".
      return truthy(a) ? evaluate(ctx, *e.b) : a;
    }
    case Expr::Or: {
      Value a = evaluate(ctx, *e.a);
      return truthy(a) ? a : evaluate(ctx, *e.b);
    }
    case Expr::Cond:
      // The condition is `b`. Just the chosen branch is evaluated, so the other may use names that
      // do not exist. Without an else the result is undefined and prints as nothing.
      if (truthy(evaluate(ctx, *e.b))) return evaluate(ctx, *e.a);
      return e.c ? evaluate(ctx, *e.c) : Value::undefined();
    case Expr::Binary: return binary(ctx, e.name, evaluate(ctx, *e.a), evaluate(ctx, *e.b), e.offset);
    case Expr::In: {
      const Value needle = evaluate(ctx, *e.a);
      const Value hay = evaluate(ctx, *e.b);
      bool found = false;
      // What "in" means depends on the right side: part of a text, a key of a dict, or an item of
      // a list. On a text the left side must be text too.
      if (hay.kind == Value::String) {
        found = hay.s.find(requireString(ctx, needle, e.offset, "'in <string>'")) != std::string::npos;
      } else if (hay.kind == Value::DictK) {
        found = needle.kind == Value::String && hay.find(needle.s);
      } else {
        for (const Value& v : iterate(ctx, hay, e.offset))
          if (equal(v, needle)) found = true;
      }
      return Value::boolean(found != e.negate);
    }
    case Expr::ListLit: {
      List l;
      for (const auto& a : e.args) l.push_back(evaluate(ctx, *a));
      return Value::makeList(std::move(l));
    }
    case Expr::DictLit: {
      Dict d;
      for (const auto& [k, v] : e.items) {
        const Value key = evaluate(ctx, *k);
        std::string ks = requireString(ctx, key, k->offset, "a dictionary key");
        Value val = evaluate(ctx, *v);
        // A repeated key keeps its first place and takes the later value: {'a': 1, 'b': 2, 'a': 3}
        // becomes a with 3, then b with 2.
        auto it = std::find_if(d.begin(), d.end(), [&](auto& p) { return p.first == ks; });
        if (it != d.end()) it->second = std::move(val);
        else d.emplace_back(std::move(ks), std::move(val));
      }
      return Value::makeDict(std::move(d));
    }
  }
  return Value::undefined();
}

void execute(Context& ctx, const Body& body);

void assign(Context& ctx, const std::vector<std::string>& targets, const Value& v, std::size_t offset) {
  if (targets.size() == 1) {
    // Writes to the innermost scope. An "if" opens none, so what it sets can be seen after it, but
    // inside a loop the variable is gone with the next turn. Templates that carry a value out of a
    // loop use a namespace.
    ctx.scopes.back()[targets[0]] = v;
    return;
  }
  // `ns` is a copy of the value but shares its dict, so the change below reaches the variable in
  // whichever scope it lives.
  Value ns = ctx.lookup(targets[0]);
  if (ns.kind != Value::DictK || !ns.isNamespace) failAt(ctx, offset, "only a namespace takes attribute assignments");
  for (auto& [k, e] : *ns.dict)
    if (k == targets[1]) {
      e = v;
      return;
    }
  ns.dict->emplace_back(targets[1], v);
}

void executeFor(Context& ctx, const Node& n) {
  List items = iterate(ctx, evaluate(ctx, *n.expr), n.offset);
  ctx.scopes.emplace_back();
  if (n.filter) {
    List kept;
    for (Value& item : items) {
      if (n.targets.size() == 1) ctx.scopes.back()[n.targets[0]] = item;
      // The scope holds its own copy of the item, so the one in the list can be moved out. The
      // filter runs before the loop starts, and this loop's `loop` does not exist yet.
      if (truthy(evaluate(ctx, *n.filter))) kept.push_back(std::move(item));
    }
    items = std::move(kept);
  }
  const std::size_t count = items.size();
  for (std::size_t k = 0; k < count; ++k) {
    ctx.step(n.offset);
    // Each turn starts with an empty scope, so nothing set in one turn is seen in the next.
    ctx.scopes.back().clear();
    // The reference must not be used after the body has run: a nested loop adds a scope, which can
    // move the others in memory.
    auto& scope = ctx.scopes.back();
    if (n.targets.size() == 1) {
      scope[n.targets[0]] = items[k];
    } else {
      const List parts = iterate(ctx, items[k], n.offset);
      // Several targets take an item apart, as "for k, v in d.items()" does with its lists of two.
      // The counts must agree.
      if (parts.size() != n.targets.size()) failAt(ctx, n.offset, "cannot unpack " + std::to_string(parts.size()) + " values");
      for (std::size_t t = 0; t < parts.size(); ++t) scope[n.targets[t]] = parts[t];
    }
    const auto kk = static_cast<long long>(k), nn = static_cast<long long>(count);
    // For the second of three items index is 2, index0 is 1, revindex is 2 and revindex0 is 1.
    // Neighbours missing at either end are undefined. The numbers refer to the items left after
    // the filter.
    Dict loop{{"index", Value::integer(kk + 1)},
              {"index0", Value::integer(kk)},
              {"revindex", Value::integer(nn - kk)},
              {"revindex0", Value::integer(nn - kk - 1)},
              {"first", Value::boolean(k == 0)},
              {"last", Value::boolean(k + 1 == count)},
              {"length", Value::integer(nn)},
              {"previtem", k > 0 ? items[k - 1] : Value::undefined()},
              {"nextitem", k + 1 < count ? items[k + 1] : Value::undefined()}};
    scope["loop"] = Value::makeDict(std::move(loop));
    // The signals are caught here, inside the loop's own scope. A nested loop has caught its own
    // by then, so the scopes are balanced when the loop goes on or ends.
    try {
      execute(ctx, n.body);
    } catch (const BreakSignal&) {
      break;
    } catch (const ContinueSignal&) {
    }
  }
  ctx.scopes.pop_back();
  // Also runs when the filter removed everything. The loop's scope is gone by now, so what the
  // else part sets lands in the surrounding one, and a break in it belongs to an outer loop.
  if (count == 0) execute(ctx, n.elseBody);
}

// Runs the nodes of a body in order. break and continue leave as exceptions, which skip the rest
// of this body and of the ones around it up to the loop.
void execute(Context& ctx, const Body& body) {
  for (const auto& node : body) {
    const Node& n = *node;
    switch (n.kind) {
      case Node::Text: ctx.write(n.text, n.offset); break;
      case Node::Output: ctx.write(str(evaluate(ctx, *n.expr)), n.offset); break;
      case Node::If: {
        bool done = false;
        for (const auto& [cond, b] : n.branches) {
          if (truthy(evaluate(ctx, *cond))) {
            execute(ctx, b);
            done = true;
            break;
          }
        }
        if (!done) execute(ctx, n.elseBody);
        break;
      }
      case Node::For: executeFor(ctx, n); break;
      case Node::Set: assign(ctx, n.targets, evaluate(ctx, *n.expr), n.offset); break;
      case Node::Break: throw BreakSignal{};
      case Node::Continue: throw ContinueSignal{};
      case Node::Block: execute(ctx, n.body); break;
    }
  }
}

// Formats in the local time zone. std::strftime returns 0 when the buffer is too small, but also
// when the result is empty, and the two cannot be told apart; so it tries 256, 1024, 4096 and
// 16384 bytes and then settles for an empty text.
std::string strftime(std::chrono::system_clock::time_point when, const std::string& format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out(256, '\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::size_t n = std::strftime(out.data(), out.size(), format.c_str(), &tm);
    if (n > 0 || format.empty()) {
      out.resize(n);
      return out;
    }
    out.resize(out.size() * 4);
  }
  return {};
}

}  // namespace

// `source` is kept after parsing for the line and column in run-time errors. The object lives on
// the heap, so moving a ChatTemplate does not move the text or the tree.
struct ChatTemplate::Impl {
  std::string source;
  Body body;
  TemplateLimits limits;
  Clock clock = [] { return std::chrono::system_clock::now(); };
};

// Reads and checks the whole template, so a syntax error is thrown here and not on the first
// rendering. The limits are set before the source is parsed because the nesting check needs them.
ChatTemplate::ChatTemplate(std::string_view source, TemplateLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->source.assign(source);
  // Jinja drops one newline at the end of the source (keep_trailing_newline off).
  if (impl_->source.ends_with('\n')) impl_->source.pop_back();
  const Source src{impl_->source};
  impl_->body = Builder(src, lexTemplate(src), impl_->limits).build();
}

// Defined here, where Impl is complete, because deleting it needs its full type. A template that
// was moved from has no Impl and must be assigned anew before use.
ChatTemplate::~ChatTemplate() = default;
ChatTemplate::ChatTemplate(ChatTemplate&&) noexcept = default;
ChatTemplate& ChatTemplate::operator=(ChatTemplate&&) noexcept = default;

void ChatTemplate::setClock(Clock clock) { impl_->clock = std::move(clock); }

// Changes nothing in the template: the variables, counters and output live in a Context of this
// call, so one template can be rendered many times with the same result for the same input and
// clock.
std::string ChatTemplate::render(const nlohmann::ordered_json& variables) const {
  const Source src{impl_->source};
  Context ctx;
  ctx.src = &src;
  ctx.limits = &impl_->limits;
  ctx.clock = impl_->clock;
  ctx.scopes.emplace_back();
  auto& globals = ctx.scopes.back();
  // Lets a template reject its input. The separate exception type tells that apart from a fault in
  // the template itself.
  globals["raise_exception"] = Value::function([](Context&, std::vector<Value>& args, auto&) -> Value {
    throw TemplateRaised(args.empty() ? std::string() : pythonStr(args[0]));
  });
  // Takes the time from the clock in the Context, so a clock set with setClock() gives output that
  // does not depend on the day.
  globals["strftime_now"] = Value::function([](Context& c, std::vector<Value>& args, auto&) -> Value {
    return Value::string(strftime(c.clock(), args.empty() ? std::string() : pythonStr(args[0])));
  });
  globals["namespace"] = Value::function([](Context&, std::vector<Value>& args, auto& kwargs) -> Value {
    Value ns = Value::makeDict();
    ns.isNamespace = true;
    // Copies the entries and not the pointer, so assignments to the namespace leave the dict it
    // was made from unchanged.
    if (!args.empty() && args[0].kind == Value::DictK) *ns.dict = *args[0].dict;
    for (auto& [k, v] : kwargs) ns.dict->emplace_back(k, v);
    return ns;
  });
  globals["dict"] = Value::function([](Context&, std::vector<Value>&, auto& kwargs) -> Value {
    Dict d;
    for (auto& [k, v] : kwargs) d.emplace_back(k, v);
    return Value::makeDict(std::move(d));
  });
  // Builds the list at once. range(3) is 0, 1, 2 and range(5, 0, -2) is 5, 3, 1. The length is
  // held against maxSteps here, as the list would take up memory before a loop counted its first
  // step.
  globals["range"] = Value::function([](Context& c, std::vector<Value>& args, auto&) -> Value {
    long long from = 0, to = 0, step = 1;
    if (args.size() == 1) to = args[0].integral();
    else if (args.size() >= 2) from = args[0].integral(), to = args[1].integral();
    if (args.size() >= 3) step = args[2].integral();
    if (step == 0) throw TemplateError("range() step must not be zero");
    List l;
    for (long long k = from; step > 0 ? k < to : k > to; k += step) {
      if (l.size() >= c.limits->maxSteps) throw TemplateError("range() is too long");
      l.push_back(Value::integer(k));
    }
    return Value::makeList(std::move(l));
  });
  // Added after the built-ins, so a variable with the same name replaces one. Anything but an
  // object adds no variables.
  if (variables.is_object())
    for (auto it = variables.begin(); it != variables.end(); ++it) globals[it.key()] = fromJson(it.value());
  // `globals` may be left dangling by this call, as the vector can move its elements, and is not
  // used below. With the second scope in place, a top-level "set" hides a variable of the caller
  // and does not overwrite it.
  ctx.scopes.emplace_back();  // the template's own top-level assignments
  try {
    execute(ctx, impl_->body);
  } catch (const BreakSignal&) {
    throw TemplateError("'break' outside a loop");
  } catch (const ContinueSignal&) {
    throw TemplateError("'continue' outside a loop");
  }
  // A member of a local object is not moved on return by itself; without std::move the whole
  // output would be copied.
  return std::move(ctx.out);
}

}  // namespace mirel::lm
