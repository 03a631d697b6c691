// The JSON forms of the chat-completions route, without a server.
#include <gtest/gtest.h>

#include "server/completion_records.h"
#include "server/json_writer.h"

namespace mirel::server {
namespace {

using nlohmann::json;

struct InvalidBody {
  // Also becomes the end of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::string body;
};

// googletest finds this by argument lookup and prints the short name where it would otherwise dump
// the bytes of the struct.
void PrintTo(const InvalidBody& c, std::ostream* os) { *os << c.name; }

class InvalidRequestBody : public ::testing::TestWithParam<InvalidBody> {};

TEST_P(InvalidRequestBody, IsRejected) {
  EXPECT_THROW(CompletionRequest::decode(GetParam().body), RequestDecodeError) << GetParam().body;
}

// A valid member to splice into the bodies below, so that a body using it is refused for its one
// other mistake and not for missing messages.
const std::string kMessages = R"("messages":[{"role":"user","content":"hi"}])";

// The number cases sit just outside what the fields hold: 1e40 fits a double but not a float,
// whose largest value is about 3.4e38, and 9223372036854775808 is 2^63, one more than a signed
// 64-bit integer can hold. The byte ff never occurs in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Bodies, InvalidRequestBody,
    ::testing::Values(
        InvalidBody{"Empty", ""}, InvalidBody{"EmptyObject", "{}"}, InvalidBody{"Array", "[]"},
        InvalidBody{"String", "\"x\""}, InvalidBody{"NoMessages", R"({"model":"qwen3"})"},
        InvalidBody{"NoModel", "{" + kMessages + "}"},
        InvalidBody{"ModelNotString", R"({"model":3,)" + kMessages + "}"},
        InvalidBody{"MessagesNotArray", R"({"model":"qwen3","messages":{}})"},
        InvalidBody{"MessageNotObject", R"({"model":"qwen3","messages":["hi"]})"},
        InvalidBody{"RoleMissing", R"({"model":"qwen3","messages":[{"content":"hi"}]})"},
        InvalidBody{"ContentArray",
                    R"({"model":"qwen3","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})"},
        InvalidBody{"ContentNull", R"({"model":"qwen3","messages":[{"role":"user","content":null}]})"},
        InvalidBody{"ContentNumber", R"({"model":"qwen3","messages":[{"role":"user","content":1}]})"},
        InvalidBody{"TemperatureString", R"({"model":"qwen3",)" + kMessages + R"(,"temperature":"0.5"})"},
        InvalidBody{"TemperatureBeyondFloat", R"({"model":"qwen3",)" + kMessages + R"(,"temperature":1e40})"},
        InvalidBody{"TopPString", R"({"model":"qwen3",)" + kMessages + R"(,"top_p":"x"})"},
        InvalidBody{"MaxTokensFraction", R"({"model":"qwen3",)" + kMessages + R"(,"max_tokens":2.5})"},
        InvalidBody{"MaxTokensHuge", R"({"model":"qwen3",)" + kMessages + R"(,"max_tokens":1e30})"},
        InvalidBody{"MaxTokensBeyondInt64", R"({"model":"qwen3",)" + kMessages + R"(,"max_tokens":9223372036854775808})"},
        InvalidBody{"StreamString", R"({"model":"qwen3",)" + kMessages + R"(,"stream":"yes"})"},
        InvalidBody{"InvalidUtf8", "{\"model\":\"qw\xff\xfe\"," + kMessages + "}"},
        InvalidBody{"TrailingGarbage", R"({"model":"qwen3",)" + kMessages + "} x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CompletionRequestDecode, ReadsEveryMember) {
  // Number fields go by value and not by spelling: the temperature may be written as the integer
  // 1, and 5.0 passes as a token count because it is whole, while 2.5 is refused above.
  auto r = CompletionRequest::decode(
      R"({"model":"qwen3","messages":[{"role":"system","content":"be brief"},{"role":"tool","content":"é"}],)"
      R"("temperature":1,"top_p":0.5,"max_tokens":5.0,"stream":true})");
  EXPECT_EQ(r.model, "qwen3");
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[1].role, "tool");
  EXPECT_EQ(r.messages[1].content, "é");
  EXPECT_EQ(r.temperature, 1.0f);
  EXPECT_EQ(r.topP, 0.5f);
  EXPECT_EQ(r.maxTokens, 5);
  EXPECT_EQ(r.stream, true);
}

TEST(CompletionRequestDecode, NullOptionalsAndUnknownMembersCountAsAbsent) {
  auto r = CompletionRequest::decode(
      R"({"model":"m","messages":[],"temperature":null,"top_p":null,"max_tokens":null,"stream":null,)"
      R"("n":3,"stop":["\n"],"tools":[{"x":1}]})");
  // An empty message list decodes, whereas a missing one is an error.
  EXPECT_TRUE(r.messages.empty());
  // Absent stays distinct from zero or false, so later code can tell a default from a value the
  // client chose.
  EXPECT_FALSE(r.temperature);
  EXPECT_FALSE(r.topP);
  EXPECT_FALSE(r.maxTokens);
  EXPECT_FALSE(r.stream);
}

TEST(CompletionRequestDecode, LargeAndNegativeIntegersPassDecoding) {
  // Range rules (at least 1) belong to the handler, which answers with its own text.
  EXPECT_EQ(CompletionRequest::decode(R"({"model":"m","messages":[],"max_tokens":131072})").maxTokens, 131072);
  // A negative count is a well-formed integer, so decoding must hand it on unchanged.
  EXPECT_EQ(CompletionRequest::decode(R"({"model":"m","messages":[],"max_tokens":-1})").maxTokens, -1);
  EXPECT_EQ(CompletionRequest::decode(R"({"model":"m","messages":[],"temperature":-0.1})").temperature, -0.1f);
}

TEST(JsonWriter, EscapesSlashKeepsUtf8AndIsCompact) {
  // "\/" and "/" mean the same character in JSON, so readers get x/y back; the comparison fixes
  // the exact bytes.
  EXPECT_EQ(writeJSON(json{{"a", "x/y"}}), R"({"a":"x\/y"})");
  EXPECT_EQ(writeJSON(json{{"a", "é"}}), "{\"a\":\"\xc3\xa9\"}");
  // The input holds a real line break, while the raw string on the right holds a backslash
  // followed by n.
  EXPECT_EQ(writeJSON(json{{"a", "q\"b\\c\n"}}), R"({"a":"q\"b\\c\n"})");
  // A null member is written out and not dropped, and there are no spaces after commas or colons.
  EXPECT_EQ(writeJSON(json{{"a", json::array({1, 2})}, {"b", nullptr}}), R"({"a":[1,2],"b":null})");
}

TEST(JsonWriter, BrokenUtf8BecomesReplacementCharacter) {
  // The JSON library's dump throws on invalid UTF-8 by default, so the writer has to ask for
  // replacement. The single byte ff becomes U+FFFD, which is ef bf bd in UTF-8, and the text
  // before it is kept.
  std::string text = writeJSON(json{{"a", std::string("ok\xff")}});
  EXPECT_EQ(text, "{\"a\":\"ok\xef\xbf\xbd\"}");
  EXPECT_TRUE(json::accept(text));
}

TEST(CompletionRecords, WholeReplyAndChunks) {
  // The last two numbers are the prompt and completion tokens. The total isn't passed in but added
  // up: 7 + 5 = 12.
  CompletionResponse response{"chatcmpl-X", 42, "qwen3", "a/b", "length", 7, 5};
  json r = response.toJSON();
  EXPECT_EQ(r["object"], "chat.completion");
  EXPECT_EQ(r["choices"].size(), 1u);
  EXPECT_EQ(r["choices"][0]["index"], 0);
  // The slash is still plain here, because escaping happens only when writeJSON turns the value
  // into text.
  EXPECT_EQ(r["choices"][0]["message"], (json{{"role", "assistant"}, {"content", "a/b"}}));
  EXPECT_EQ(r["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(r["usage"], (json{{"prompt_tokens", 7}, {"completion_tokens", 5}, {"total_tokens", 12}}));

  json piece = pieceChunk("chatcmpl-X", "qwen3", "hi", 42);
  EXPECT_EQ(piece["object"], "chat.completion.chunk");
  EXPECT_EQ(piece["choices"][0]["delta"], (json{{"content", "hi"}}));
  EXPECT_TRUE(piece["choices"][0]["finish_reason"].is_null());
  // Token counts belong to the whole reply; a piece doesn't carry them.
  EXPECT_FALSE(piece.contains("usage"));

  for (const char* reason : {"stop", "length"}) {
    json closing = closingChunk("chatcmpl-X", "qwen3", 42, reason);
    // The closing chunk keeps delta as an empty object, so a client can look for content in it
    // without first testing for null.
    EXPECT_EQ(closing["choices"][0]["delta"], json::object());
    EXPECT_EQ(closing["choices"][0]["finish_reason"], reason);
  }

  // The two error forms differ: the one for streams has only the message, without a type.
  EXPECT_EQ(writeJSON(errorBody("x")), R"({"error":{"message":"x","type":"invalid_request_error"}})");
  EXPECT_EQ(writeJSON(streamErrorBody("x")), R"({"error":{"message":"x"}})");
}

}  // namespace
}  // namespace mirel::server
