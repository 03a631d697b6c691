/*
 * Feeds the audio loader and the duration reader real files and checks both the returned samples
 * and the captured log lines. Each test makes its input in a temporary folder, with ffmpeg or sox
 * run as child processes, from raw bytes, or by patching a WAV built by createWAVData, then hands
 * the path to AudioUtils. The expected result is mono float samples at 16 kHz, so one second of
 * input should give about 16000 values. Captured lines add up within a test until it clears them,
 * so exact counts rely on distinct file names.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "audio/audio_utils.h"
#include "audio_files/audio_tools.h"
#include "base/logging.h"
#include "support/temp_env.h"

namespace mirel::audio {
namespace {

using mirel::test::ffmpeg;
using mirel::test::runCommand;
using mirel::test::shellQuote;
using mirel::test::toneFraction;

class AudioFileLoadingTest : public ::testing::Test {
 protected:
  std::filesystem::path path(const std::string& name) const { return dir_.path() / name; }

  // A one-second 440 Hz tone at `rate` with the tone on the left channel only
  // (or the right), as a 16-bit WAV.
  std::filesystem::path stereoTone(const std::string& name, bool left) {
    const std::string pan = left ? "pan=stereo|c0=c0|c1=0*c0" : "pan=stereo|c0=0*c0|c1=c0";
    const auto file = path(name);
    // EXPECT is used because ASSERT needs a function returning void. If the tool fails, the
    // failure is recorded and the path still comes back, so callers must check their load.
    EXPECT_TRUE(ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -af '" + pan +
                       "' -c:a pcm_s16le " + shellQuote(file)));
    return file;
  }

  // sox's null input (`format` holds "-n" between the input and output options), then `effects` (e.g. a synth).
  std::filesystem::path sox(const std::string& name, const std::string& format, const std::string& effects) {
    const auto file = path(name);
    EXPECT_EQ(runCommand("sox " + format + " " + shellQuote(file) + " " + effects + " 2>&1").status, 0);
    return file;
  }

  mirel::test::TempDir dir_;
  base::LogCapture log_;
};

TEST_F(AudioFileLoadingTest, StereoAt48kHzKeepsTheLeftChannelAtExactly16000Samples) {
  const auto left = stereoTone("left.wav", true);
  const auto samples = AudioUtils::loadAudioFile(left);
  ASSERT_TRUE(samples);
  EXPECT_EQ(samples->size(), 16000u);
  // The RMS check below also rules out mixing: an amplitude of 0.125 gives 0.0884, while averaging
  // with the silent right channel would give 0.0442, far outside the 0.003 margin.
  EXPECT_GT(toneFraction(*samples, 440.0, 16000.0), 0.98);
  // ffmpeg's sine source has amplitude 1/8.
  EXPECT_NEAR(AudioUtils::calculateRMS(*samples), 0.125 / std::sqrt(2.0), 0.003);
  EXPECT_EQ(log_.count("Loaded 16000 samples from left.wav (1.0s)"), 1u);

  const auto right = AudioUtils::loadAudioFile(stereoTone("right.wav", false));
  ASSERT_TRUE(right);
  EXPECT_EQ(right->size(), 16000u);
  EXPECT_LT(AudioUtils::calculateRMS(*right), 1e-4);
}

TEST_F(AudioFileLoadingTest, SixteenKilohertzMonoIsCopiedWithoutConversionOrSuccessLine) {
  const auto file = sox("mono16k.wav", "-r 16000 -c 1 -n -b 16 -e signed-integer", "synth 1.5 sine 440 vol 0.5");
  const auto samples = AudioUtils::loadAudioFile(file);
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 24000u);
  // Bit for bit the file's samples (16-bit full scale is 32768 here).
  const auto raw = AudioUtils::loadWAVSamples(file);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 24000u);
  // The two readers scale differently, by 32767 in loadWAVSamples and 32768 in the loader, so the
  // factor converts one to the other: a stored 16384 reads as 16384/32767 and becomes 0.5.
  for (std::size_t i = 0; i < raw->size(); i += 97) EXPECT_FLOAT_EQ((*samples)[i], (*raw)[i] * 32767.0f / 32768.0f);
  EXPECT_EQ(log_.countContaining("Loaded "), 0u);
}

struct CodecCase {
  const char* name;
  const char* ffmpegArgs;  // between the tone source and the output file
  double rate;
  std::size_t tolerance;   // lossy codecs may shift the length a little
};

class AudioFileFormats : public AudioFileLoadingTest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(AudioFileFormats, DecodeToTheWorkingForm) {
  const CodecCase c = GetParam();
  const auto file = path(c.name);
  // The rate is cast to int because std::to_string on a double would print 44100.000000.
  ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(int(c.rate)) +
                     ":duration=1 " + c.ffmpegArgs + " " + shellQuote(file)));
  const auto samples = AudioUtils::loadAudioFile(file);
  ASSERT_TRUE(samples);
  EXPECT_NEAR(double(samples->size()), 16000.0, double(c.tolerance));
  // The square of this fraction is the tone's share of the energy, so 0.95 leaves about 10% for
  // coding and quantisation noise.
  EXPECT_GT(toneFraction(*samples, 440.0, 16000.0), 0.95);
  EXPECT_EQ(log_.countContaining(std::string("samples from ") + c.name), 1u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, AudioFileFormats,
                         ::testing::Values(CodecCase{"tone.mp3", "-ac 2 -c:a libmp3lame", 44100, 200},
                                           CodecCase{"tone.flac", "-ac 2 -c:a flac", 22050, 0},
                                           CodecCase{"tone.ogg", "-c:a libvorbis", 48000, 200},
                                           CodecCase{"tone.m4a", "-c:a aac", 44100, 0},
                                           CodecCase{"tone_f32.wav", "-ac 3 -c:a pcm_f32le", 8000, 0},
                                           CodecCase{"tone_u8.wav", "-c:a pcm_u8", 11025, 0}),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // suffixes, so tone.mp3 becomes tone_mp3.
                           std::string n = info.param.name;
                           for (char& ch : n) if (ch == '.') ch = '_';
                           return n;
                         });

TEST_F(AudioFileLoadingTest, UnreadableAndEmptyFilesAreAbsentWithTheirErrorLine) {
  std::mt19937 random(42);
  std::string noise(4096, '\0');
  for (char& ch : noise) ch = static_cast<char>(random());
  mirel::test::writeFile(path("noise.m4a"), noise);
  EXPECT_FALSE(AudioUtils::loadAudioFile(path("noise.m4a")));
  EXPECT_EQ(log_.countContaining("Failed to load audio file noise.m4a: "), 1u);

  EXPECT_FALSE(AudioUtils::loadAudioFile(path("missing.wav")));
  EXPECT_EQ(log_.count("Failed to load audio file missing.wav: No such file or directory"), 1u);

  // Trimming to zero length leaves a readable header with no samples, which must be reported as
  // empty, not as a failed load.
  const auto empty = sox("empty.wav", "-r 16000 -c 1 -n -b 16", "trim 0 0");
  EXPECT_FALSE(AudioUtils::loadAudioFile(empty));
  EXPECT_EQ(log_.count("Audio file is empty: empty.wav"), 1u);

  for (const auto& record : log_.records()) {
    if (record.category != "AudioUtils") continue;
    EXPECT_EQ(record.level, base::LogLevel::error) << record.message;
  }
}

TEST_F(AudioFileLoadingTest, AHeaderClaimingFarMoreDataThanTheFileHoldsLoadsWhatIsThere) {
  std::string wav = AudioUtils::createWAVData(std::vector<float>(100, 0.25f));
  // RIFF and data sizes claiming ~2 GB.
  for (std::size_t at : {4u, 40u}) {
    // Stored low byte first, these four bytes read as 0x7ffffff0, or 2147483632, while only 200
    // bytes of samples follow the header.
    wav[at] = '\xf0';
    wav[at + 1] = '\xff';
    wav[at + 2] = '\xff';
    wav[at + 3] = '\x7f';
  }
  mirel::test::writeFile(path("liar.wav"), wav);
  const auto samples = AudioUtils::loadAudioFile(path("liar.wav"));
  ASSERT_TRUE(samples);
  EXPECT_EQ(samples->size(), 100u);
}

TEST_F(AudioFileLoadingTest, AnAbsurdSampleRateIsRefusedRatherThanBlownUp) {
  // At 1 Hz each of these samples would become 16,000.
  std::string wav = AudioUtils::createWAVData(std::vector<float>(100000, 0.25f));
  // Bytes 24 to 27 hold the sample rate and 28 to 31 the byte rate, so 1 Hz with 2-byte mono
  // samples needs a byte rate of 2. Converting all 100000 samples would need 1.6 billion floats,
  // about 6.4 GB.
  wav[24] = 1, wav[25] = wav[26] = wav[27] = 0;
  wav[28] = 2, wav[29] = wav[30] = wav[31] = 0;
  mirel::test::writeFile(path("slow.wav"), wav);
  EXPECT_FALSE(AudioUtils::loadAudioFile(path("slow.wav")));
  EXPECT_EQ(log_.count("Failed to load audio file slow.wav: unsupported sample rate 1 Hz"), 1u);
}

TEST_F(AudioFileLoadingTest, ATruncatedFileDoesNotCrashTheLoader) {
  const auto whole = path("whole.m4a");
  // faststart moves the index ahead of the audio data, so a cut at half length can keep the index
  // and lose only sound.
  ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -c:a aac -movflags +faststart " +
                     shellQuote(whole)));
  std::string bytes = mirel::test::readFile(whole);
  for (std::size_t keep : {bytes.size() / 2, std::size_t{600}, std::size_t{16}}) {
    SCOPED_TRACE(keep);
    // All three cuts share one file name, so the count of one below holds only if earlier lines
    // are dropped.
    log_.clear();
    mirel::test::writeFile(path("cut.m4a"), bytes.substr(0, keep));
    const auto samples = AudioUtils::loadAudioFile(path("cut.m4a"));
    // Either outcome is accepted, but a partial load must be shorter than the full 2 s at 16000,
    // or 32000 samples, and a refusal must log exactly one line.
    if (samples) {
      EXPECT_LT(samples->size(), 32000u);
    } else {
      EXPECT_EQ(log_.countContaining("cut.m4a"), 1u);
    }
  }
}

TEST_F(AudioFileLoadingTest, DurationComesFromTheContainer) {
  // In sox a trailing s on a length counts samples, so 24000s is 24000 / 16000 = 1.5 seconds.
  const auto file = sox("mono16k.wav", "-r 16000 -c 1 -n -b 16", "synth 24000s sine 440");
  const auto seconds = AudioUtils::audioFileDuration(file);
  ASSERT_TRUE(seconds);
  EXPECT_DOUBLE_EQ(*seconds, 1.5);
  EXPECT_EQ(log_.count("Audio file duration: 1.5s (mono16k.wav)"), 1u);

  const auto stereo = AudioUtils::audioFileDuration(stereoTone("left.wav", true));
  ASSERT_TRUE(stereo);
  EXPECT_DOUBLE_EQ(*stereo, 1.0);

  mirel::test::writeFile(path("noise.m4a"), std::string(2048, '\x5a'));
  EXPECT_FALSE(AudioUtils::audioFileDuration(path("noise.m4a")));
  EXPECT_EQ(log_.countContaining("Failed to read audio file for duration: noise.m4a: "), 1u);
  EXPECT_FALSE(AudioUtils::audioFileDuration(path("gone.wav")));
  EXPECT_EQ(log_.count("Failed to read audio file for duration: gone.wav: No such file or directory"), 1u);
}

}  // namespace
}  // namespace mirel::audio
