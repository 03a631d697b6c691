/*
 * Seeds a sessions folder and opens a store over it, waits for work that returns from other
 * threads, and writes WAV files of a sine tone. storeWith must write the files before makeStore so
 * that the store finds them when it loads. pumpUntil runs the queued closures on the test's own
 * thread.
 */
#include "queries_test_support.h"

#include <cmath>
#include <cstdint>
#include <thread>

#include "audio/audio_utils.h"
#include "session/session_coding.h"

namespace mirel::session::testing_support {

namespace fs = std::filesystem;

Session makeSession(std::string name, double seconds) {
  Session s;
  s.id = base::Uuid::random();
  s.name = std::move(name);
  s.createdAt = dateAt(seconds);
  s.updatedAt = s.createdAt;
  return s;
}

std::unique_ptr<SessionStore> QueryStoreTest::storeWith(const std::vector<Session>& sessions) {
  for (const auto& s : sessions) writeCompressed(file(s), encodeSession(s));
  return makeStore();
}

std::vector<base::Uuid> QueryStoreTest::ids(const std::vector<Session>& sessions) {
  std::vector<base::Uuid> out;
  for (const auto& s : sessions) out.push_back(s.id);
  return out;
}

void QueryStoreTest::pumpUntil(const std::function<bool()>& done) {
  // A deadline only so that a lost completion fails instead of hanging.
  for (int i = 0; i < 60000 && !done(); ++i) {
    // Sleeps only when nothing was queued; 60000 idle rounds of at least 1 ms allow a minute or
    // more.
    if (mainQueue->runPending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(done()) << "the work never came back to the main queue";
}

namespace {

// Appends the low `bytes` bytes, least significant first: 16000 in four bytes becomes 80 3E 00 00.
void putLE(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

void writeWav(const fs::path& file, int rate, std::size_t frames) {
  std::string bytes = "RIFF";
  // The RIFF size leaves out its own 8 bytes: 36 for the rest of the header plus 2 per frame, so
  // 16000 frames give 32036.
  putLE(bytes, static_cast<std::uint32_t>(36 + frames * 2), 4);
  bytes += "WAVEfmt ";
  putLE(bytes, 16, 4);
  putLE(bytes, 1, 2);  // PCM
  putLE(bytes, 1, 2);  // mono
  putLE(bytes, static_cast<std::uint32_t>(rate), 4);
  putLE(bytes, static_cast<std::uint32_t>(rate * 2), 4);
  putLE(bytes, 2, 2);
  putLE(bytes, 16, 2);
  bytes += "data";
  putLE(bytes, static_cast<std::uint32_t>(frames * 2), 4);
  for (std::size_t i = 0; i < frames; ++i) {
    const double v = 0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate);
    // The peak is about 16384, well inside 16 bits. Going through int16_t and uint16_t keeps the
    // two's-complement bits of negative samples: -1 is written as FF FF.
    putLE(bytes, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767))), 2);
  }
  test::writeFile(file, bytes);
}

void writeWav16k(const fs::path& file, std::size_t sampleCount) { writeWav(file, 16000, sampleCount); }

}  // namespace mirel::session::testing_support
