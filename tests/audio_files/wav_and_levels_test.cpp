/*
 * Pins down the exact bytes of the WAV writer, how the raw WAV reader treats bytes after the
 * header, the RMS calculation and the wording of two error types. The u32, u16 and sampleAt
 * helpers decode the written bytes independently of the reader, so the writer is checked on its
 * own. Writing multiplies by 32767 and cuts off the fraction, reading divides by 32767, and the
 * round-trip test joins the two.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "audio/audio_utils.h"
#include "audio/audio_utils_error.h"
#include "audio/voice_profile_creation_error.h"
#include "base/logging.h"
#include "common/speaker_id.h"
#include "support/temp_env.h"

namespace mirel::audio {
namespace {

std::uint32_t u32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  // Bytes are taken from the highest down, so 24 00 00 00 in hex reads as 36. The unsigned char
  // cast keeps a byte of 0x80 or more from sign-extending into the higher bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint16_t u16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}
std::int16_t sampleAt(const std::string& bytes, std::size_t index) {
  // Samples start after the 44-byte header, two bytes each, so index 3 is at bytes 50 and 51.
  return static_cast<std::int16_t>(u16(bytes, 44 + 2 * index));
}

TEST(CalculateRMSTest, IsTheRootMeanSquare) {
  EXPECT_EQ(AudioUtils::calculateRMS({}), 0.0f);
  EXPECT_FLOAT_EQ(AudioUtils::calculateRMS(std::vector<float>{0.5f, -0.5f}), 0.5f);
  EXPECT_FLOAT_EQ(AudioUtils::calculateRMS(std::vector<float>{3.0f, 4.0f}), std::sqrt(12.5f));
  EXPECT_FLOAT_EQ(AudioUtils::calculateRMS(std::vector<float>{0, 0, 0, 2}), 1.0f);
}

TEST(CreateWAVDataTest, EmptyInputIsExactlyTheCanonicalHeader) {
  const std::string wav = AudioUtils::createWAVData({});
  ASSERT_EQ(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36.
  EXPECT_EQ(u32(wav, 4), 36u);
  EXPECT_EQ(wav.substr(8, 4), "WAVE");
  EXPECT_EQ(wav.substr(12, 4), "fmt ");
  EXPECT_EQ(u32(wav, 16), 16u);
  EXPECT_EQ(u16(wav, 20), 1u);
  EXPECT_EQ(u16(wav, 22), 1u);
  EXPECT_EQ(u32(wav, 24), 16000u);
  EXPECT_EQ(u32(wav, 28), 32000u);
  EXPECT_EQ(u16(wav, 32), 2u);
  EXPECT_EQ(u16(wav, 34), 16u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32(wav, 40), 0u);
}

TEST(CreateWAVDataTest, ScalesClampsAndTruncatesEachSample) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Cutting toward zero shows in 0.25 times 32767 = 8191.75, which gives 8191, and its negative
  // gives -8191, where rounding down would give -8192. Inputs below -1 clamp to -32767, not
  // -32768, and NaN is expected to land on 32767.
  const std::vector<std::pair<float, std::int16_t>> cases = {
      {1.5f, 32767},  {-2.0f, -32767}, {0.25f, 8191},  {1.0f, 32767},   {-1.0f, -32767}, {0.5f, 16383},
      {-0.25f, -8191}, {0.0f, 0},      {1e-6f, 0},     {nan, 32767},    {inf, 32767},    {-inf, -32767},
      {0.99999f, 32766}};
  std::vector<float> input;
  for (const auto& c : cases) input.push_back(c.first);
  const std::string wav = AudioUtils::createWAVData(input);
  ASSERT_EQ(wav.size(), 44 + 2 * cases.size());
  EXPECT_EQ(u32(wav, 4), 2 * cases.size() + 36);
  EXPECT_EQ(u32(wav, 40), 2 * cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(sampleAt(wav, i), cases[i].second) << "input " << cases[i].first;
}

TEST(CreateWAVDataTest, RefusesMoreSamplesThanTheSizeFieldsCanDescribe) {
  // Address space only: the length is checked before a sample is read.
  const std::size_t count = AudioUtils::kMaxWAVSamples + 1;
  void* region = ::mmap(nullptr, count * sizeof(float), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  const std::span<const float> huge(static_cast<const float*>(region), count);
  EXPECT_THROW(AudioUtils::createWAVData(huge), std::length_error);
  ::munmap(region, count * sizeof(float));
  // Together these fix the limit at 2147483629 samples: twice that plus 36 is 4294967294, which
  // fits in 32 bits, and one more sample gives 4294967296, which does not.
  EXPECT_LE(2 * AudioUtils::kMaxWAVSamples + 36, std::uint64_t{0xffffffff});
  EXPECT_GT(2 * (AudioUtils::kMaxWAVSamples + 1) + 36, std::uint64_t{0xffffffff});
}

class LoadWAVSamplesTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const auto file = dir_.path() / name;
    mirel::test::writeFile(file, bytes);
    return file;
  }
  mirel::test::TempDir dir_;
};

TEST_F(LoadWAVSamplesTest, ReadsEverythingAfterTheFirst44BytesUnchecked) {
  const std::string header(44, 'x');  // not a header at all: never looked at
  EXPECT_FALSE(AudioUtils::loadWAVSamples(write("44.wav", header)));
  EXPECT_FALSE(AudioUtils::loadWAVSamples(write("short.wav", "RIFF")));
  EXPECT_FALSE(AudioUtils::loadWAVSamples(dir_.path() / "missing.wav"));

  // One byte past the header is enough for a result, but half a sample is dropped, so the vector
  // is present and empty.
  const auto odd = AudioUtils::loadWAVSamples(write("45.wav", header + "\x01"));
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->empty());

  const auto one = AudioUtils::loadWAVSamples(write("47.wav", header + std::string("\xff\x3f\x07", 3)));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_FLOAT_EQ((*one)[0], 16383.0f / 32767.0f);

  // The length is passed because the data starts with a zero byte, at which a string built from
  // the bare literal would end. The reader does not clamp, so -32768 comes out slightly below -1.
  const auto extremes =
      AudioUtils::loadWAVSamples(write("ext.wav", header + std::string("\x00\x80\xff\x7f\xff\xff", 6)));
  ASSERT_TRUE(extremes);
  ASSERT_EQ(extremes->size(), 3u);
  EXPECT_LT((*extremes)[0], -1.0f);  // -32768 / 32767
  EXPECT_FLOAT_EQ((*extremes)[1], 1.0f);
  EXPECT_FLOAT_EQ((*extremes)[2], -1.0f / 32767.0f);
}

TEST_F(LoadWAVSamplesTest, FailsSilently) {
  base::LogCapture log;
  EXPECT_FALSE(AudioUtils::loadWAVSamples(dir_.path() / "missing.wav"));
  // A folder exists but cannot be read as a file, so this covers a failure other than a missing
  // path.
  EXPECT_FALSE(AudioUtils::loadWAVSamples(dir_.path()));
  EXPECT_TRUE(log.records().empty());
}

TEST_F(LoadWAVSamplesTest, RoundTripStaysWithinOneStepOfTheClampedInput) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(-1.3f, 1.3f);
  std::vector<float> input(5000);
  for (float& x : input) x = value(random);
  const auto back = AudioUtils::loadWAVSamples(write("trip.wav", AudioUtils::createWAVData(input)));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const float clamped = std::clamp(input[i], -1.0f, 1.0f);
    // Truncation loses less than one step: 0.25 comes back as 8191 / 32767, three quarters of a
    // step low.
    ASSERT_LE(std::fabs((*back)[i] - clamped), 1.0f / 32767.0f) << "sample " << i << " = " << input[i];
  }
}

TEST(AudioErrorsTest, DescriptionsReadAsTheUserSeesThem) {
  // Ids count from 0 but the text counts from 1, and seconds are rounded to one decimal, so 0.96
  // shows as 1.0. The id 4294967296 is 2 to the power 32, which a 32-bit id would turn into
  // speaker 1.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {VoiceProfileCreationError::insufficientAudio(2, 2.44).what(),
       "Speaker 3 has only 2.4s of audio (need at least 3s)"},
      {VoiceProfileCreationError::insufficientAudio(0, 0.96).what(),
       "Speaker 1 has only 1.0s of audio (need at least 3s)"},
      // Speaker ids are 64-bit wherever they travel; none is cut short here.
      {VoiceProfileCreationError::insufficientAudio(common::SpeakerId{4'294'967'296}, 2).what(),
       "Speaker 4294967297 has only 2.0s of audio (need at least 3s)"},
      {VoiceProfileCreationError::audioLoadFailed().what(), "Failed to load session audio file"},
      {VoiceProfileCreationError::noSpeakerSegments().what(), "No speaker diarization data available for this session"},
      {AudioUtilsError::formatCreationFailed("source PCM format").what(),
       "Failed to create audio format: source PCM format"},
      {AudioUtilsError::bufferCreationFailed().what(), "Failed to create audio buffer"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
  EXPECT_EQ(VoiceProfileCreationError::insufficientAudio(4, 1).kind(), VoiceProfileCreationError::Kind::insufficientAudio);
  EXPECT_EQ(AudioUtilsError::bufferCreationFailed().kind(), AudioUtilsError::Kind::bufferCreationFailed);
}

}  // namespace
}  // namespace mirel::audio
