/*
 * Checks deflateRaw and inflateRaw against each other, against Python's zlib module run as a child
 * process, and against zlib's own compress2. Two generators supply repeatable input, one that
 * packs well and one that hardly packs. The inflating cases fix which status comes back for whole,
 * cut, foreign and over-limit input, and that bytes produced before a cut or a limit are still
 * returned. The Python cases exchange data through files in the fixture's temporary directory.
 */
#include "base/compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_env.h"

namespace mirel::base {
namespace {

using Status = InflateResult::Status;

constexpr const char* kPython = "/usr/bin/python3";

// Xorshift with a fixed seed, so the same n gives the same bytes on each run. The seed must not be
// zero: zero maps to itself and the whole string would be NUL bytes.
std::string noisyBytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 88172645u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Text-like bytes: compresses well, but not to nothing.
std::string wordyBytes(std::size_t n) {
  static const char* words[] = {"meeting ", "recorder ", "speaker ", "transcript ", "the ", "a ", "\n"};
  std::string s;
  std::uint32_t x = 12345u;
  // The last word may run past n, and resize below cuts it off. With n of 0 the loop is skipped
  // and the result is empty.
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    // The word is picked from the high bits because the low bits of this kind of generator repeat
    // quickly; the lowest one merely alternates.
    s += words[(x >> 16) % 7];
  }
  s.resize(n);
  return s;
}

// Runs python with a script and arguments; returns its exit status.
int runPython(const std::string& script, const std::vector<std::filesystem::path>& args) {
  // The shell sees the script in double quotes and each path in single quotes. Scripts must
  // therefore quote their Python strings with single quotes, and paths must not contain any.
  std::string command = std::string(kPython) + " -c \"" + script + "\"";
  for (const auto& a : args) command += " '" + a.string() + "'";
  // Python writes its traceback to stderr; merging it into the pipe puts it in the failure
  // message.
  command += " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[256];
  std::string output;
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // pclose gives a wait status, so exit code 1 arrives as 256. Callers compare with 0 only, which
  // still means success, and the -1 from a failed popen fails the same comparison.
  const int status = pclose(pipe);
  if (status != 0) ADD_FAILURE() << command << "\n" << output;
  return status;
}

// The fatal assertion in SetUp keeps a test body from running without Python. Each test gets a new
// fixture object and so its own directory.
class PythonZlib : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(std::filesystem::exists(kPython)) << "interop checks need " << kPython; }
  test::TempDir dir_;
};

TEST(DeflateRaw, RoundTrips) {
  const std::string inputs[] = {"", "a", "hello, hello, hello", wordyBytes(1 << 20), noisyBytes(1 << 20)};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.size());
    const std::string packed = deflateRaw(input);
    // Even empty input packs to something, because a deflate stream needs at least a final block.
    EXPECT_NE(packed.size(), 0u);
    // A limit of exactly the size is enough.
    const auto result = inflateRaw(packed, input.size());
    EXPECT_EQ(result.status, Status::complete) << result.message;
    EXPECT_TRUE(result.message.empty());
    EXPECT_EQ(result.bytes, input);
  }
  // Merely storing the data would pass the round trip, so 1,048,576 wordy bytes must also shrink
  // below 262,144.
  EXPECT_LT(deflateRaw(wordyBytes(1 << 20)).size(), (1u << 20) / 4);
}

TEST_F(PythonZlib, PythonInflatesOurStream) {
  for (const auto& input : {std::string(), std::string("abc"), wordyBytes(1 << 20), noisyBytes(300'000)}) {
    const auto in = dir_.path() / "packed.bin";
    const auto out = dir_.path() / "unpacked.bin";
    // The name is reused for each input; without the removal, a script that wrote nothing would
    // leave the previous output to be compared.
    std::filesystem::remove(out);
    test::writeFile(in, deflateRaw(input));
    // The -15 selects a raw stream with a 32 KiB window and no header or checksum. Python raises
    // on a bad or incomplete stream, which shows up as a nonzero status.
    ASSERT_EQ(runPython("import sys, zlib; "
                        "open(sys.argv[2], 'wb').write(zlib.decompress(open(sys.argv[1], 'rb').read(), -15))",
                        {in, out}),
              0);
    ASSERT_TRUE(std::filesystem::exists(out));
    EXPECT_EQ(test::readFile(out), input) << input.size();
  }
}

TEST_F(PythonZlib, WeInflatePythonsRawStream) {
  const std::string input = wordyBytes(200'000);
  const auto in = dir_.path() / "plain.bin";
  const auto out = dir_.path() / "packed.bin";
  test::writeFile(in, input);
  // flush() emits what the compressor still holds along with the final block; without it the
  // stream would count as truncated.
  ASSERT_EQ(runPython("import sys, zlib; c = zlib.compressobj(9, zlib.DEFLATED, -15); "
                      "d = open(sys.argv[1], 'rb').read(); "
                      "open(sys.argv[2], 'wb').write(c.compress(d) + c.flush())",
                      {in, out}),
            0);
  const auto result = inflateRaw(test::readFile(out), input.size());
  EXPECT_EQ(result.status, Status::complete) << result.message;
  EXPECT_EQ(result.bytes, input);
}

// The header-only case is the strict one. The first byte of such a header is usually 0x78, whose
// lowest three bits are 000: read as raw deflate, that opens a stored block whose length has not
// arrived yet, which looks like a cut stream. Expecting corrupt means the wrapper has to be
// recognised from two bytes. The small window changes that first byte to 0x18.
TEST_F(PythonZlib, ZlibAndGzipWrappedInputIsCorrupt) {
  const std::string input = wordyBytes(5000);
  const auto in = dir_.path() / "plain.bin";
  test::writeFile(in, input);
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      {"zlib default", "zlib.compress(d)"},
      {"zlib level 0", "zlib.compress(d, 0)"},
      {"zlib level 1", "zlib.compress(d, 1)"},
      {"zlib level 9", "zlib.compress(d, 9)"},
      {"zlib empty", "zlib.compress(b'')"},
      {"zlib header only", "zlib.compress(d)[:2]"},
      {"zlib small window", "(lambda c: c.compress(d) + c.flush())(zlib.compressobj(6, zlib.DEFLATED, 9))"},
      {"gzip", "gzip.compress(d)"},
      {"gzip empty", "gzip.compress(b'')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = dir_.path() / "wrapped.bin";
    ASSERT_EQ(runPython(std::string("import sys, zlib, gzip; d = open(sys.argv[1], 'rb').read(); "
                                    "open(sys.argv[2], 'wb').write(") +
                            c.script + ")",
                        {in, out}),
              0);
    const auto result = inflateRaw(test::readFile(out), 1 << 20);
    EXPECT_EQ(result.status, Status::corrupt);
    EXPECT_FALSE(result.message.empty());
  }
}

TEST(InflateRaw, ZlibWrappedFromEveryLevelIsCorrupt) {
  const std::string input = wordyBytes(20'000);
  for (int level = 0; level <= 9; ++level) {
    // compressBound gives the worst-case size. compress2 overwrites it with the real one, and the
    // resize below drops the unused tail, which would otherwise be part of the input.
    uLongf size = compressBound(input.size());
    std::string packed(size, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                        reinterpret_cast<const Bytef*>(input.data()), input.size(), level),
              Z_OK);
    packed.resize(size);
    EXPECT_EQ(inflateRaw(packed, 1 << 20).status, Status::corrupt) << "level " << level;
  }
}

// The cuts start at 0, so empty input counts as truncated, not as an empty result, and end one
// byte short of the whole stream.
TEST(InflateRaw, EveryPrefixIsTruncatedWithBytesSoFar) {
  const std::string input = wordyBytes(3000) + noisyBytes(3000);
  const std::string packed = deflateRaw(input);
  for (std::size_t cut = 0; cut < packed.size(); ++cut) {
    const auto result = inflateRaw(std::string_view(packed).substr(0, cut), input.size());
    ASSERT_EQ(result.status, Status::truncated) << "cut at " << cut << " of " << packed.size();
    EXPECT_FALSE(result.message.empty());
    ASSERT_LE(result.bytes.size(), input.size());
    EXPECT_EQ(result.bytes, input.substr(0, result.bytes.size())) << "cut at " << cut;
  }
  // Half of a large stream still yields the first part of the data.
  const std::string big = wordyBytes(1 << 20);
  const std::string bigPacked = deflateRaw(big);
  const auto half = inflateRaw(std::string_view(bigPacked).substr(0, bigPacked.size() / 2), big.size());
  EXPECT_EQ(half.status, Status::truncated);
  // The prefix checks above would pass even if no bytes came back. This one demands more than
  // 262,144 of the 1,048,576.
  EXPECT_GT(half.bytes.size(), big.size() / 4);
  EXPECT_EQ(half.bytes, big.substr(0, half.bytes.size()));
}

TEST(InflateRaw, BytesAfterTheStreamAreCorrupt) {
  const std::string packed = deflateRaw("payload");
  // The last tail is a complete second stream: two streams in a row are refused, not joined.
  for (const std::string& tail : {std::string("x"), std::string(1, '\0'), packed}) {
    const auto result = inflateRaw(packed + tail, 1024);
    EXPECT_EQ(result.status, Status::corrupt) << tail.size();
    EXPECT_NE(result.message.find("follow"), std::string::npos) << result.message;
  }
}

// Deflate reads a block header from the lowest bits: 0xff, 0x07 and 0x1f all end in 111, a final
// block of the reserved type. In the stored block the length is 5, so its complement should be
// 0xfffa but is 0. The explicit lengths keep the NUL bytes in the strings.
TEST(InflateRaw, GarbageIsCorrupt) {
  // Reserved block type 3, a gzip magic, a stored block whose length check fails.
  for (const std::string& garbage : {std::string("\xff\xff\xff\xff", 4), std::string("\x07\x00", 2),
                                     std::string("\x1f\x8b\x08\x00", 4), std::string("\x01\x05\x00\x00\x00", 5)}) {
    EXPECT_EQ(inflateRaw(garbage, 1024).status, Status::corrupt);
  }
}

TEST(InflateRaw, OutputLimitIsEnforced) {
  const std::string input = wordyBytes(100'000);
  const std::string packed = deflateRaw(input);
  struct Case {
    std::size_t limit;
    Status status;
  } cases[] = {
      {input.size() + 1, Status::complete},
      {input.size(), Status::complete},
      {input.size() - 1, Status::tooLarge},
      {65'536, Status::tooLarge},
      {1, Status::tooLarge},
      {0, Status::tooLarge},
  };
  for (const auto& c : cases) {
    const auto result = inflateRaw(packed, c.limit);
    EXPECT_EQ(result.status, c.status) << "limit " << c.limit;
    if (c.status == Status::tooLarge) {
      // Output is filled right up to the limit before the refusal: a limit of 1 returns one byte,
      // and 0 returns none.
      EXPECT_EQ(result.bytes, input.substr(0, c.limit)) << "limit " << c.limit;
      EXPECT_FALSE(result.message.empty());
    }
  }
  // A limit of 0 is not an error in itself; an empty result fits it.
  EXPECT_EQ(inflateRaw(deflateRaw(""), 0).status, Status::complete);
}

TEST(InflateRaw, HighlyCompressedBombStopsAtTheLimit) {
  const std::string zeros(16 << 20, '\0');
  const std::string packed = deflateRaw(zeros);
  // Makes sure the input really is a bomb: 16 MiB of zeros in less than 64 KiB.
  ASSERT_LT(packed.size(), 64u * 1024);
  const auto result = inflateRaw(packed, 1000);
  EXPECT_EQ(result.status, Status::tooLarge);
  EXPECT_EQ(result.bytes, std::string(1000, '\0'));
}

}  // namespace
}  // namespace mirel::base
