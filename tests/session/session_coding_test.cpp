// The JSON form of a session: what is written, checked by Python as an
// independent reader, and the reading rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/iso8601.h"
#include "session/session_coding.h"
#include "session_test_support.h"

namespace mirel::session {
namespace {

using nlohmann::json;
using namespace testing_support;

// Python inflates the file itself, re-serialises it canonically and reports
// what it found; gzip and zlib readers must refuse the file.
constexpr const char* kPythonReader = R"PY(
import gzip, json, sys, zlib
data = open(sys.argv[1], 'rb').read()
text = zlib.decompress(data, -15).decode('utf-8')
def rejected(f):
    try:
        f(data)
        return False
    except Exception:
        return True
def sorted_everywhere(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys):
        raise ValueError('unsorted keys: %r' % keys)
    return dict(pairs)
doc = json.loads(text, object_pairs_hook=sorted_everywhere)
canonical = json.dumps(doc, separators=(',', ':'), sort_keys=True, ensure_ascii=False).replace('/', '\\/')
print(json.dumps({
    'doc': doc,
    'canonical': canonical == text,
    'unescapedSlash': any(text[i] == '/' and (i == 0 or text[i - 1] != '\\') for i in range(len(text))),
    'gzipRejected': rejected(gzip.decompress),
    'zlibRejected': rejected(zlib.decompress),
}))
)PY";

// These tests go through a store because the Python reader needs a saved file. The SessionCoding
// tests below work on text in memory.
class SessionFileFormat : public StoreTest {};

// Saves a full session and checks it with a reader that shares no code with encodeSession, so a
// mistake made alike in writing and reading cannot cancel itself out.
TEST_F(SessionFileFormat, PythonReadsEveryFieldAsWritten) {
  const Session session = makeFullSession();
  auto store = makeStore();
  store->saveSession(session);
  const auto report = json::parse(runPython(kPythonReader, file(session).string()));

  // The reader serialises the parsed document again, without spaces, with sorted keys and with
  // each slash as \/, and compares the result with the file's text. True therefore means equal
  // character by character.
  EXPECT_TRUE(report["canonical"]) << "not compact with ascending keys at every level";
  EXPECT_FALSE(report["unescapedSlash"]);
  // The file is a bare deflate stream, which Python inflates with window bits of -15. It has no
  // gzip or zlib header, so readers that expect one must fail.
  EXPECT_TRUE(report["gzipRejected"]);
  EXPECT_TRUE(report["zlibRejected"]);

  const json& doc = report["doc"];
  EXPECT_EQ(doc["id"], session.id.toString());
  // The id has to be written with upper-case hex digits.
  EXPECT_EQ(doc["id"].get<std::string>().find_first_of("abcdef"), std::string::npos);
  EXPECT_EQ(doc["name"], session.name);
  EXPECT_EQ(doc["createdAt"], "2025-03-01T14:05:09Z");  // fraction dropped, not rounded
  EXPECT_EQ(doc["updatedAt"], "2025-03-01T14:07:14Z");
  // An audio source is an object with one key that names the case and an empty object as its
  // value.
  EXPECT_EQ(doc["audioSource"], json::parse(R"({"systemAudioAndMicrophone":{}})"));
  EXPECT_EQ(doc["isRecording"], false);
  EXPECT_EQ(doc["videoFolderPath"], *session.videoFolderPath);
  EXPECT_EQ(doc["processingState"], "completed");
  EXPECT_EQ(doc["speakerNames"], json::parse(R"({"0":"Ann","1":"Bob","10":"Zoë"})"));
  // nlohmann treats 15 and 15.0 as equal, so this checks the value of endTime and not how it is
  // spelled.
  EXPECT_EQ(doc["speakerSegments"][2], json::parse(R"({"endTime":15,"speakerId":10,"startTime":10.25})"));
  EXPECT_EQ(doc["tags"].size(), 3u);
  EXPECT_EQ(doc["userEdits"], json::parse(R"(["name","transcript"])"));
  const json& first = doc["segments"][0];
  // Compared as float on purpose: 0.9 read as a double differs from 0.9f, and rounding to float
  // brings them together.
  EXPECT_EQ(first["confidence"].get<float>(), 0.9f);
  EXPECT_EQ(first["speakerId"], 0);
  EXPECT_EQ(first["timestamp"], "2025-03-01T14:05:09Z");
  EXPECT_EQ(doc["segments"][1]["timestamp"], "2025-03-01T14:05:16Z");  // 7.999 s: dropped
  // An absent optional has no key at all; it is not written as null.
  EXPECT_FALSE(doc["segments"][1].contains("confidence"));
  EXPECT_EQ(doc["segments"][1]["id"], session.segments[1].id.toString());
}

// Pins the exact set of keys for a session with nothing optional set. userEdits is a set like
// tags, yet an empty one is left out, while empty tags are written as [].
TEST_F(SessionFileFormat, AbsentOptionalsAreLeftOutAndDefaultedKeysWritten) {
  Session bare;
  bare.id = base::Uuid::random();
  bare.name = "";
  bare.createdAt = bare.updatedAt = dateAt(0);
  bare.audioSource = AudioSource::manual;
  auto store = makeStore();
  store->saveSession(bare);
  const auto report = json::parse(runPython(kPythonReader, file(bare).string()));
  std::vector<std::string> keys;
  // items() walks the object in key order, so the list below is alphabetical and says nothing
  // about the order in the file.
  for (const auto& [key, value] : report["doc"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"audioSource", "createdAt", "id", "isRecording", "name",
                                            "processingState", "segments", "speakerNames", "speakerSentiments",
                                            "tags", "updatedAt"}));
  EXPECT_EQ(report["doc"]["processingState"], "none");
  EXPECT_EQ(report["doc"]["speakerNames"], json::object());
  EXPECT_EQ(report["doc"]["tags"], json::array());
}

// Encodes and decodes without a file. The expected copy has its three kinds of time floored to
// whole seconds, because that is the only loss the format allows.
TEST(SessionCoding, RoundTripKeepsEveryFieldButFractions) {
  const Session session = makeFullSession();
  const Session loaded = decodeSession(encodeSession(session));
  Session expected = session;
  auto whole = [](Date d) { return std::chrono::floor<std::chrono::seconds>(d); };
  expected.createdAt = whole(session.createdAt);
  expected.updatedAt = whole(session.updatedAt);
  for (auto& segment : expected.segments) segment.timestamp = whole(segment.timestamp);
  expectSameFields(expected, loaded);
  EXPECT_NE(loaded.createdAt, session.createdAt);  // the fixture does carry a fraction
}

TEST(SessionCoding, NumbersReadBackExactly) {
  Session s = makeFullSession();
  s.segments = {makeSegment(0.1, 1.0 / 3.0, "x", std::numeric_limits<std::int64_t>::max(), 0.1f),
                makeSegment(1e-7, 12345.678901234567, "y", -4, std::numeric_limits<float>::min())};
  const Session loaded = decodeSession(encodeSession(s));
  ASSERT_EQ(loaded.segments.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(loaded.segments[i].startTime, s.segments[i].startTime);
    EXPECT_EQ(loaded.segments[i].endTime, s.segments[i].endTime);
    EXPECT_EQ(loaded.segments[i].confidence, s.segments[i].confidence);
    EXPECT_EQ(loaded.segments[i].speakerId, s.segments[i].speakerId);
  }
  // A float is written with the digits it needs as a float. Widened to double first, 0.1f would
  // appear as 0.10000000149011612; the comma in the search text rules that out.
  EXPECT_NE(encodeSession(s).find("\"confidence\":0.1,"), std::string::npos);
}

// JSON has no spelling for NaN or infinity, so encoding must throw and not produce a file that
// cannot be read. A fresh session is made for each field, so that one bad value cannot hide
// another.
TEST(SessionCoding, NonFiniteNumbersCannotBeWritten) {
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity()};
  for (double value : bad) {
    Session s = makeFullSession();
    // The cast keeps NaN and infinity as they are, so the optional float meets the same two values
    // as the doubles.
    s.segments[1].confidence = static_cast<float>(value);
    EXPECT_THROW(encodeSession(s), SessionCodingError);
    s = makeFullSession();
    s.segments[2].endTime = value;
    EXPECT_THROW(encodeSession(s), SessionCodingError);
    s = makeFullSession();
    (*s.speakerSegments)[0].startTime = -value;
    EXPECT_THROW(encodeSession(s), SessionCodingError);
  }
}

// The byte 0xFF never occurs in UTF-8, and it becomes a single U+FFFD. Writing is lenient so that
// a session can still be saved; reading is strict, as JsonTextRules shows with its bad utf8 token.
TEST(SessionCoding, InvalidUtf8IsReplacedNotThrown) {
  Session s = makeFullSession();
  s.name = "bad \xff byte";
  const Session loaded = decodeSession(encodeSession(s));
  EXPECT_EQ(loaded.name, "bad \uFFFD byte");
}

// A minimal valid document that the table below changes one thing in.
json baseDocument() {
  // Optional keys such as summary, userEdits and speakerSegments are left out, and the segment has
  // no speaker or confidence, so a case adds the one it is about.
  return json::parse(R"({
    "audioSource": {"microphone": {}},
    "createdAt": "2025-03-01T14:05:09Z",
    "id": "0F8FAD5B-D9CB-469F-A165-70867728950E",
    "isRecording": false,
    "name": "Weekly",
    "processingState": "none",
    "segments": [{"endTime": 5, "id": "7C9E6679-7425-40DE-944B-E07FC1F90AE7", "startTime": 0,
                  "text": "hello", "timestamp": "2025-03-01T14:05:10Z"}],
    "speakerNames": {},
    "speakerSentiments": {},
    "tags": [],
    "updatedAt": "2025-03-01T14:06:00Z"
  })");
}

// Runs a table of single changes to the base document. Failing cases name the text the error must
// contain, mostly the key at fault, and array errors carry an index: the pushed segment is the
// second, hence segments[1]. A confidence of 1e39 fits a double but exceeds the largest float,
// about 3.4e38, and must be refused.
TEST(SessionCoding, ReadingRules) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    // Empty: must decode; otherwise the error must contain this text.
    std::string error;
    // Does nothing by default, so the cases that must fail can leave it out.
    std::function<void(const Session&)> check = [](const Session&) {};
  };
  // Required keys such as name may be neither missing nor null, while tags may be both. For
  // audioSource only known case names are counted, and there must be exactly one: "manual" beside
  // "x" counts one and decodes, "radio" counts none, and "microphone" with "manual" counts two.
  // The last two therefore share a message.
  const Case cases[] = {
      {"missing isRecording", [](json& j) { j.erase("isRecording"); }, "isRecording"},
      {"null name", [](json& j) { j["name"] = nullptr; }, "name"},
      {"missing segments", [](json& j) { j.erase("segments"); }, "segments"},
      {"four defaulted keys missing",
       [](json& j) {
         for (auto key : {"processingState", "tags", "speakerNames", "speakerSentiments"}) j.erase(key);
       },
       "",
       [](const Session& s) {
         // Missing keys give the same result as "none", [] and {} would.
         EXPECT_EQ(s.processingState, Session::ProcessingState::none);
         EXPECT_TRUE(s.tags.empty() && s.speakerNames.empty() && s.speakerSentiments.empty());
       }},
      {"user edits of a later version", [](json& j) { j["userEdits"] = json::parse(R"(["tags","later"])"); }, "",
       [](const Session& s) { EXPECT_EQ(s.userEdits, std::set{Session::UserEdit::tags}); }},
      {"user edits null", [](json& j) { j["userEdits"] = nullptr; }, "",
       [](const Session& s) { EXPECT_TRUE(s.userEdits.empty()); }},
      {"optional keys null", [](json& j) { j["summary"] = nullptr; j["tags"] = nullptr; }, "",
       [](const Session& s) { EXPECT_FALSE(s.summary); }},
      {"manual", [](json& j) { j["audioSource"] = json::parse(R"({"manual":{}})"); }, "",
       [](const Session& s) { EXPECT_EQ(s.audioSource, AudioSource::manual); }},
      {"manual with an extra member", [](json& j) { j["audioSource"] = json::parse(R"({"manual":{},"x":1})"); }, "",
       [](const Session& s) { EXPECT_EQ(s.audioSource, AudioSource::manual); }},
      {"case payload ignored", [](json& j) { j["audioSource"] = json::parse(R"({"audioImport":{"_0":1}})"); }, "",
       [](const Session& s) { EXPECT_EQ(s.audioSource, AudioSource::audioImport); }},
      {"two cases", [](json& j) { j["audioSource"] = json::parse(R"({"microphone":{},"manual":{}})"); },
       "Invalid number of keys found, expected one."},
      {"unknown case", [](json& j) { j["audioSource"] = json::parse(R"({"radio":{}})"); },
       "Invalid number of keys found, expected one."},
      {"case value not an object", [](json& j) { j["audioSource"] = json::parse(R"({"manual":true})"); },
       "audioSource"},
      {"audio source as a string", [](json& j) { j["audioSource"] = "manual"; }, "audioSource"},
      {"speaker name keys", [](json& j) { j["speakerNames"] = json::parse(R"({"0":"A","1":"B","10":"C","-2":"D","+3":"E"})"); },
       "",
       [](const Session& s) {
         // Keys are read as signed decimal integers, so "+3" becomes 3, and the map orders them by
         // number. The following cases refuse "a", "1.5" and 9223372036854775808, one more than
         // std::int64_t can hold.
         EXPECT_EQ(s.speakerNames, (std::map<std::int64_t, std::string>{
                                       {-2, "D"}, {0, "A"}, {1, "B"}, {3, "E"}, {10, "C"}}));
       }},
      {"speaker name key a", [](json& j) { j["speakerNames"] = json::parse(R"({"a":"A"})"); }, "\"a\""},
      {"speaker name key 1.5", [](json& j) { j["speakerNames"] = json::parse(R"({"1.5":"A"})"); }, "speakerNames"},
      {"speaker name key too large", [](json& j) { j["speakerNames"] = json::parse(R"({"9223372036854775808":"A"})"); },
       "speakerNames"},
      {"speaker name not a string", [](json& j) { j["speakerNames"] = json::parse(R"({"1":2})"); }, "speakerNames"},
      {"summary of wrong type", [](json& j) { j["summary"] = 5; }, "summary"},
      {"tags not an array", [](json& j) { j["tags"] = "a"; }, "tags"},
      {"speaker segments an object", [](json& j) { j["speakerSegments"] = json::object(); }, "speakerSegments"},
      {"processing state unknown", [](json& j) { j["processingState"] = "done"; }, "processingState"},
      {"isRecording as 0", [](json& j) { j["isRecording"] = 0; }, "isRecording"},
      {"unknown keys everywhere",
       [](json& j) {
         // Unknown keys are ignored both at the top level and inside a segment, so a document with
         // additional keys can still be opened.
         j["colour"] = "blue";
         j["segments"][0]["words"] = json::array();
       },
       "", [](const Session& s) { EXPECT_EQ(s.segments.size(), 1u); }},
      {"duplicate tags", [](json& j) { j["tags"] = json::parse(R"(["a","b","a"])"); }, "",
       [](const Session& s) { EXPECT_EQ(s.tags, (std::set<std::string>{"a", "b"})); }},
      {"bad segment", [](json& j) { j["segments"].push_back(json::parse(R"({"endTime":1,"startTime":0})")); },
       "segments[1]"},
      {"segment speaker 1.5", [](json& j) { j["segments"][0]["speakerId"] = 1.5; }, "speakerId"},
      {"confidence beyond float", [](json& j) { j["segments"][0]["confidence"] = 1e39; }, "confidence"},
      {"bad speaker segment", [](json& j) { j["speakerSegments"] = json::parse(R"([{"speakerId":0,"startTime":0}])"); },
       "speakerSegments[0]"},
      {"lower-case id, fraction and offset",
       [](json& j) {
         // Reading accepts lower-case digits although writing uses upper case.
         j["id"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
         j["createdAt"] = "2025-03-01T14:05:09.5+02:00";
       },
       "",
       [](const Session& s) {
         EXPECT_EQ(s.id.toString(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
         // 14:05:09.5 at +02:00 is 12:05:09.5 UTC, two hours before dateAt(0) plus half a second.
         // A fraction that is present in the text is kept when reading; only writing drops it.
         EXPECT_EQ(s.createdAt, dateAt(-2 * 3600 + 0.5));
       }},
      {"date without zone", [](json& j) { j["updatedAt"] = "2025-03-01 14:06:00"; }, "updatedAt"},
      {"malformed uuid", [](json& j) { j["id"] = "not-a-uuid"; }, "id"},
  };
  for (const auto& c : cases) {
    json doc = baseDocument();
    c.change(doc);
    // The changed document goes back to text, so each case passes through the parser as a file's
    // content would.
    const std::string text = doc.dump();
    if (c.error.empty()) {
      // Failures are recorded with the case name and the loop goes on, so one run reports every
      // broken rule. Only SessionCodingError is caught; an exception of another type fails the
      // test.
      try {
        c.check(decodeSession(text));
      } catch (const SessionCodingError& e) {
        ADD_FAILURE() << c.name << ": " << e.what();
      }
    } else {
      try {
        decodeSession(text);
        // Reached only when decoding did not throw, which for these cases is the failure.
        ADD_FAILURE() << c.name << ": decoded";
      } catch (const SessionCodingError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
      }
    }
  }
}

TEST(SessionCoding, DamagedDocumentsFail) {
  // Covers no text, text cut short, valid JSON whose root is not an object, and bytes that are not
  // UTF-8. They must all end in the same exception type, so a caller has one thing to catch.
  for (std::string text : {"", "{", "[]", "null", "{\"id\":", "\xff\xfe"}) {
    EXPECT_THROW(decodeSession(text), SessionCodingError) << text;
  }
  // Both slash forms read alike.
  json doc = baseDocument();
  doc["audioFilePath"] = "/a/b.m4a";
  std::string escaped = doc.dump();
  std::string plain = escaped;
  // The insertion moves the slash one place to the right, so the search resumes two places on.
  // Moving on by less would find the same slash again and never finish. "/a/b.m4a" becomes
  // "\/a\/b.m4a".
  for (std::size_t at = 0; (at = escaped.find('/', at)) != std::string::npos; at += 2) escaped.insert(at, "\\");
  EXPECT_EQ(decodeSession(escaped).audioFilePath, "/a/b.m4a");
  EXPECT_EQ(decodeSession(plain).audioFilePath, "/a/b.m4a");
}

TEST(SessionCoding, JsonTextRules) {
  // Splices the token into the text by hand. Passing it through a json value would escape it again
  // or reject it before decodeSession saw it.
  auto withName = [](const std::string& nameToken) {
    json doc = baseDocument();
    doc.erase("name");
    std::string text = doc.dump();
    // Position 1 is just behind the opening brace; the comma joins the new member to those that
    // follow.
    text.insert(1, "\"name\":" + nameToken + ",");
    return text;
  };
  struct Case {
    const char* token;
    std::optional<std::string> name;  // nullopt: must fail
  };
  const Case cases[] = {
      {R"("caf\u00e9 \ud83d\ude00 \"q\" a\/b\n")", "café 😀 \"q\" a/b\n"},
      {R"("nul\u0000byte")", std::string("nul\0byte", 8)},
      {R"("lone \ud83d")", std::nullopt},
      {R"("bad \x escape")", std::nullopt},
      {"\"raw\ttab\"", std::nullopt},
      {"\"bad \xc3\x28 utf8\"", std::nullopt},
      {R"("unterminated)", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.name) {
      EXPECT_EQ(decodeSession(withName(c.token)).name, *c.name) << c.token;
    } else {
      EXPECT_THROW(decodeSession(withName(c.token)), SessionCodingError) << c.token;
    }
  }
  // Written back: control characters escaped, non-ASCII as UTF-8, slashes escaped.
  Session s = decodeSession(baseDocument().dump());
  // The literal is split because a hex escape takes every hex digit after it: in one piece, the b
  // would become part of \x01.
  s.name = "a\x01" "b\"c\\d/é";
  const std::string text = encodeSession(s);
  EXPECT_NE(text.find(R"("name":"a\u0001b\"c\\d\/é")"), std::string::npos) << text;
  EXPECT_EQ(decodeSession(text).name, s.name);

  // Structure and numbers.
  const std::string good = baseDocument().dump();
  // Anything but white space after the document is an error; white space on either side is
  // accepted.
  EXPECT_THROW(decodeSession(good + "x"), SessionCodingError);
  EXPECT_NO_THROW(decodeSession(" \n" + good + " \t"));
  json deep = baseDocument();
  // The nesting sits under a key that would otherwise be ignored, so the depth limit has to hold
  // for skipped values too.
  std::string nested = std::string(100000, '[') + std::string(100000, ']');
  std::string deepText = deep.dump();
  deepText.insert(1, "\"extra\":" + nested + ",");
  EXPECT_THROW(decodeSession(deepText), SessionCodingError);  // refused, not a stack overflow
  // JSON allows no leading zero or plus sign and wants digits on both sides of the point and after
  // the exponent mark. These too sit under an ignored key, so skipping a value must still check
  // its form.
  for (std::string number : {"01", "1.", ".5", "-", "1e", "+1"}) {
    std::string text = good;
    text.insert(1, "\"extra\":" + number + ",");
    EXPECT_THROW(decodeSession(text), SessionCodingError) << number;
  }
  json big = baseDocument();
  std::string bigText = big.dump();
  const auto at = bigText.find("\"endTime\":5");
  // Stops here if the text is not found, since replace would throw for that position. The 11 below
  // is the length of "endTime":5 with its quotes.
  ASSERT_NE(at, std::string::npos);
  // A number too large for a double is refused, not turned into infinity. One too small becomes 0,
  // and -2.5E+1 shows that a capital E and a signed exponent are read.
  EXPECT_THROW(decodeSession(std::string(bigText).replace(at, 11, "\"endTime\":1e400")), SessionCodingError);
  EXPECT_EQ(decodeSession(std::string(bigText).replace(at, 11, "\"endTime\":1e-400")).segments[0].endTime, 0);
  EXPECT_EQ(decodeSession(std::string(bigText).replace(at, 11, "\"endTime\":-2.5E+1")).segments[0].endTime, -25);
  // A repeated member: the last one counts.
  std::string repeated = good;
  // The added name comes before the document's own, so "Weekly" is the later of the two.
  repeated.insert(1, "\"name\":\"first\",");
  EXPECT_EQ(decodeSession(repeated).name, "Weekly");
}

}  // namespace
}  // namespace mirel::session
