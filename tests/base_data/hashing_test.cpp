/*
 * Checks that the ways to get a SHA-256 digest agree: in one call, fed in pieces, and read from a
 * file. Published digests anchor the results, and generated bytes then compare the ways with each
 * other across awkward sizes. The file cases also cover unreadable paths and a stop request, the
 * latter through a named pipe so that the test controls when bytes arrive.
 */
#include "base/hashing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <stdexcept>
#include <string>

#include "base/task_pool.h"
#include "support/temp_env.h"

namespace mirel::base {
namespace {

// Tests further down pick table entries by index, 0 for the empty input and 1 for "abc", so those
// two must keep their places.
struct Vector {
  std::string input;
  const char* hex;
};

// FIPS 180-2 examples.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// Deterministic bytes covering every value, so chunk borders fall mid-pattern.
std::string patternBytes(std::size_t n) {
  std::string s(n, '\0');
  // The state must start nonzero, since xorshift never leaves zero.
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

TEST(Sha256, KnownVectors) {
  for (const auto& v : kVectors) {
    // Shortened because one input is a million characters long.
    SCOPED_TRACE(v.input.substr(0, 20));
    EXPECT_EQ(sha256Hex(v.input), v.hex);
    EXPECT_EQ(toHex(sha256(v.input)), v.hex);
    Sha256 streamed;
    streamed.update(v.input);
    EXPECT_EQ(streamed.finishHex(), v.hex);
  }
}

TEST(Sha256, DigestBytesMatchHex) {
  const auto digest = sha256("abc");
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[1], 0x78);
  EXPECT_EQ(digest[31], 0xad);
}

// SHA-256 works on 64-byte blocks, so the pieces lie just below, on and just above that size. With
// 99,999 the second piece holds only 4 bytes, as substr stops at the end of the data.
TEST(Sha256, StreamedInPiecesEqualsOneShot) {
  const std::string data = patternBytes(100'003);
  const std::string expected = sha256Hex(data);
  for (const std::size_t piece : {1u, 7u, 63u, 64u, 65u, 4096u, 99'999u}) {
    Sha256 hash;
    for (std::size_t at = 0; at < data.size(); at += piece) hash.update(std::string_view(data).substr(at, piece));
    EXPECT_EQ(hash.finishHex(), expected) << "piece " << piece;
  }
}

// Finishing also resets the object: the second call yields the digest of empty input, and the next
// update begins a new message.
TEST(Sha256, FinishStartsOver) {
  Sha256 hash;
  hash.update("ab");
  hash.update("c");
  EXPECT_EQ(hash.finishHex(), kVectors[1].hex);
  EXPECT_EQ(hash.finishHex(), kVectors[0].hex);  // nothing fed since
  hash.update("abc");
  EXPECT_EQ(hash.finishHex(), kVectors[1].hex);
}

TEST(Sha256, MovedHashCarriesItsState) {
  Sha256 first;
  first.update("ab");
  // The move happens between two updates, so the half-fed state has to travel along; the
  // moved-from object is not used again.
  Sha256 second = std::move(first);
  second.update("c");
  EXPECT_EQ(second.finishHex(), kVectors[1].hex);
}

TEST(Sha256OfFile, MatchesInMemoryHash) {
  test::TempDir dir;
  // The sizes cover an empty file, both sides of 1 MiB, and a longer file that does not end on a
  // round boundary.
  for (const std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{(1 << 20) - 1}, std::size_t{1 << 20},
                                 std::size_t{3 * (1 << 20) + 17}}) {
    const std::string data = patternBytes(size);
    const auto file = dir.path() / ("data-" + std::to_string(size));
    test::writeFile(file, data);
    EXPECT_EQ(sha256HexOfFile(file), sha256Hex(data)) << size;
  }
}

TEST(Sha256OfFile, UnreadableFileThrowsNamingThePath) {
  test::TempDir dir;
  // The directory exists but cannot be read as a file, so a check for existence alone would not be
  // enough.
  for (const auto& path : {dir.path() / "missing.bin", dir.path()}) {
    try {
      sha256HexOfFile(path);
      ADD_FAILURE() << "no exception for " << path;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
  }
}


TEST(Sha256OfFile, AStopWhileReadingEndsTheHash) {
  test::TempDir dir;
  const std::string data = patternBytes(3 * (1 << 20));
  const auto file = dir.path() / "data";
  test::writeFile(file, data);
  std::stop_source untouched;
  // A token that is never stopped must leave the digest unchanged.
  EXPECT_EQ(sha256HexOfFile(file, untouched.get_token()), sha256Hex(data));
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW(sha256HexOfFile(file, stopped.get_token()), TaskCancelled);

  // A pipe as the file: the hash is under way (both ends open, a first chunk
  // read) when the stop comes, and must end at the next chunk rather than
  // read on to the end.
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::stop_source stop;
  // Opening a pipe for reading waits until someone opens it for writing, so the hash needs its own
  // thread; otherwise the test would block before reaching its own open.
  auto hashing = std::async(std::launch::async, [&] { return sha256HexOfFile(fifo, stop.get_token()); });
  const int writer = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  const std::string chunk(4096, 'x');
  ASSERT_EQ(::write(writer, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  stop.request_stop();
  ASSERT_EQ(::write(writer, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  // The writer stays open until the hash has ended: a hash that ignored the
  // stop would wait here for more bytes, and the wait below would time out.
  const auto status = hashing.wait_for(std::chrono::seconds(20));
  ::close(writer);
  // Checked only after the close. Leaving the test destroys the future, which waits for its
  // thread, and a hash still reading needs the end of the pipe to finish.
  ASSERT_EQ(status, std::future_status::ready) << "the stop did not end the hash";
  // get() rethrows here what the hash threw on its own thread.
  EXPECT_THROW(hashing.get(), TaskCancelled);
}

}  // namespace
}  // namespace mirel::base
