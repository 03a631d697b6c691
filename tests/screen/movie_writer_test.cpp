// The movie writer on synthetic pictures and sound, read back by ffprobe.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/media/movie_writer.h"
#include "screen/interrupted_movies.h"
#include "screen/numbered_files.h"
#include "screen_test_support.h"
#include "support/temp_env.h"

namespace mirel {
namespace {

namespace fs = std::filesystem;
using platform::media::MovieSettings;
using platform::media::MovieWriter;
using platform::media::VideoQuality;

// Busy pictures (moving bands under noise) so the rate control has work.
class Pictures {
 public:
  Pictures(int width, int height) : width_(width), height_(height), pixels_(static_cast<std::size_t>(width * height * 4)) {}
  const std::uint8_t* next() {
    // Each colour byte is half of a value below 256 plus noise below 64, so at most 127 + 63 = 190
    // and no sum wraps. At x = 255 in frame 1 the first byte is (255 + 3) % 256 / 2 = 1 plus
    // noise. The frame number shifts the bands, so no two successive pictures are alike.
    ++frame_;
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        std::uint8_t* p = &pixels_[static_cast<std::size_t>((y * width_ + x) * 4)];
        const int noise = static_cast<int>(random_() % 64);
        p[0] = static_cast<std::uint8_t>((x + frame_ * 3) % 256 / 2 + noise);
        p[1] = static_cast<std::uint8_t>((y * 2 + frame_) % 256 / 2 + noise);
        p[2] = static_cast<std::uint8_t>(((x ^ y) + frame_) % 256 / 2 + noise);
        p[3] = 0;
      }
    }
    // One buffer serves all pictures: the next call overwrites what this pointer shows.
    return pixels_.data();
  }
  int stride() const { return width_ * 4; }

 private:
  int width_, height_;
  int frame_ = 0;
  std::vector<std::uint8_t> pixels_;
  // The fixed seed gives each new object the same run of noise, so movies compared with each other
  // are made from the same pictures.
  std::mt19937 random_{7};
};

// Interleaved stereo with the same wave in both channels at 48000 frames a second. `offset` is the
// number of frames already made, so blocks built one after another join without a jump in phase.
std::vector<float> tone(std::size_t frames, double hz, std::size_t offset) {
  std::vector<float> s(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(offset + i) / 48000.0));
    s[2 * i] = v;
    s[2 * i + 1] = v;
  }
  return s;
}

// `seconds` of pictures at `fps` with a tone, finished at `endSeconds`.
void writeMovie(const fs::path& file, VideoQuality quality, double seconds, double endSeconds, int fps = 30) {
  MovieWriter writer(file, MovieSettings{320, 200, 320, 200, fps, quality});
  Pictures pictures(320, 200);
  const int frames = static_cast<int>(seconds * fps);
  std::size_t audioAt = 0;
  for (int f = 0; f < frames; ++f) {
    // Multiplied before dividing, and from the frame number instead of a running sum, so rounding
    // never adds up: at 30 fps frame 1 is at 33333 and frame 3 at exactly 100000.
    const std::int64_t micros = static_cast<std::int64_t>(f) * 1000000 / fps;
    writer.appendVideo(pictures.next(), pictures.stride(), micros);
    // Each sound block ends where the next picture begins, 1600 frames per picture at 30 fps.
    // Taking the end from f keeps sound and pictures in step even at rates that do not divide
    // 48000.
    const std::size_t audioEnd = static_cast<std::size_t>((f + 1) * 48000LL / fps);
    const auto samples = tone(audioEnd - audioAt, 440, audioAt);
    writer.appendAudio(samples.data(), audioEnd - audioAt, static_cast<std::int64_t>(audioAt) * 1000000 / 48000);
    audioAt = audioEnd;
  }
  writer.finish(static_cast<std::int64_t>(endSeconds * 1e6));
}

TEST(MovieWriter, WritesAQuickTimeMovieWithTaggedH264AndStereoAac) {
  test::TempDir dir;
  const fs::path file = dir.path() / "recording_001.mp4";
  // The last picture at 2 s stays on screen until the end at 3 s.
  writeMovie(file, VideoQuality::medium, 2.0, 3.0);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(screen::folderNames(dir.path()), std::vector<std::string>{"recording_001.mp4"}) << "no temporary left";

  const std::string brand = test::commandOutput("ffprobe -v error -show_entries format_tags=major_brand -of csv=p=0 '" +
                                                file.string() + "'");
  EXPECT_EQ(brand.substr(0, 2), "qt");
  EXPECT_EQ(test::probe(file, "-select_streams v:0", "stream=codec_name,width,height,pix_fmt"),
            "h264\n320\n200\nyuv420p");
  EXPECT_EQ(test::probe(file, "-select_streams v:0", "stream=color_space,color_transfer,color_primaries"),
            "bt709\nbt709\nbt709");
  EXPECT_EQ(test::probe(file, "-select_streams a:0", "stream=codec_name,sample_rate,channels"), "aac\n48000\n2");
  // The last of the 60 pictures starts at 59/30, about 1.97 s, so 3 s here together with the count
  // of 60 below shows that its duration was stretched and no picture was repeated.
  EXPECT_NEAR(test::probeNumber(file, "-select_streams v:0", "stream=duration"), 3.0, 0.05);
  EXPECT_NEAR(test::probeNumber(file, "", "format=duration"), 3.0, 0.1);
  EXPECT_EQ(test::countVideoFrames(file), 60);
  const std::string levels = test::commandOutput(
      "ffmpeg -v error -i '" + file.string() +
      "' -map 0:a -af astats=metadata=1:reset=0,ametadata=print:key=lavfi.astats.Overall.RMS_level:file=- -f null - "
      "| tail -n1");
  // With reset=0 the level runs over the whole sound, so the last line printed covers all of it. A
  // sine of amplitude 0.5 has an RMS near -9 dB, well above the limit, while silence would fall
  // far below it.
  const auto eq = levels.find('=');
  ASSERT_NE(eq, std::string::npos) << levels;
  EXPECT_GT(std::atof(levels.c_str() + eq + 1), -20.0) << levels;
}

TEST(MovieWriter, HigherQualitiesSpendMoreBits) {
  test::TempDir dir;
  std::vector<double> rates;
  for (VideoQuality q : {VideoQuality::low, VideoQuality::medium, VideoQuality::high}) {
    const fs::path file = dir.path() / ("q" + std::to_string(rates.size()) + ".mp4");
    writeMovie(file, q, 3.0, 3.0);
    // All three movies have the same length, pictures and sound, so file size can stand in for bit
    // rate.
    rates.push_back(static_cast<double>(fs::file_size(file)));
  }
  // Each step up must cost over 30 percent more, so a quality setting that barely reaches the
  // encoder fails.
  EXPECT_LT(rates[0] * 1.3, rates[1]);
  EXPECT_LT(rates[1] * 1.3, rates[2]);
}

TEST(MovieWriter, AFileKilledMidWayIsCutToItsLastFragmentAndPlays) {
  test::TempDir dir;
  const fs::path file = dir.path() / "recording_001.mp4";
  // The writer is built after the fork, so it belongs to the child alone. SIGKILL runs no
  // destructor, which leaves the temporary as the last write left it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Four seconds written, then killed before any finish.
    MovieWriter writer(file, MovieSettings{320, 200, 320, 200, 30, VideoQuality::low});
    Pictures pictures(320, 200);
    for (int f = 0; f < 120; ++f) writer.appendVideo(pictures.next(), pictures.stride(), f * 1000000LL / 30);
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(fs::exists(file));
  std::vector<fs::path> temporaries;
  for (const auto& e : fs::directory_iterator(dir.path())) temporaries.push_back(e.path());
  ASSERT_EQ(temporaries.size(), 1u);
  // A few bytes of a fragment that was being written when the process died.
  {
    const auto size = fs::file_size(temporaries[0]);
    // Opened for appending, so the broken tail lands behind what the child wrote. The recovery has
    // to cut it off for the decoding at the end to report nothing.
    std::FILE* f = std::fopen(temporaries[0].c_str(), "ab");
    const char partial[] = {0, 0, 0x10, 0, 'm', 'o', 'o', 'f', 1, 2, 3};
    std::fwrite(partial, 1, sizeof(partial), f);
    std::fclose(f);
    ASSERT_GT(fs::file_size(temporaries[0]), size);
  }
  ASSERT_TRUE(platform::media::finishInterruptedMovie(temporaries[0], file));
  EXPECT_FALSE(fs::exists(temporaries[0]));
  EXPECT_EQ(test::probe(file, "-select_streams v:0", "stream=codec_name"), "h264");
  const long frames = test::countVideoFrames(file);
  EXPECT_GE(frames, 60) << "at most the last second and a bit is lost";
  EXPECT_LE(frames, 120);
  // The error stream is folded into the output, so a single complaint from the decoder makes the
  // string non-empty.
  const std::string errors = test::commandOutput("ffmpeg -v error -i '" + file.string() + "' -f null - 2>&1");
  EXPECT_EQ(errors, "");
}

// A still screen gives a picture a second and fragments of a few hundred
// bytes: they reach the file as they close, not when an I/O buffer fills.
TEST(MovieWriter, AStillScreenKilledMidWayKeepsAllButItsLastSeconds) {
  test::TempDir dir;
  const fs::path file = dir.path() / "recording_001.mp4";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    MovieWriter writer(file, MovieSettings{320, 200, 320, 200, 30, VideoQuality::medium});
    const std::vector<std::uint8_t> still(320 * 200 * 4, 90);
    // Nine identical pictures, at 0 to 8 s. Unlike the noisy ones they compress to almost nothing,
    // so the amount of data alone would not push them out to the file.
    for (int s = 0; s <= 8; ++s) writer.appendVideo(still.data(), 320 * 4, s * 1000000LL);
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<fs::path> temporaries;
  for (const auto& e : fs::directory_iterator(dir.path())) temporaries.push_back(e.path());
  ASSERT_EQ(temporaries.size(), 1u);
  ASSERT_TRUE(platform::media::finishInterruptedMovie(temporaries[0], file));
  const double seconds = test::probeNumber(file, "", "format=duration");
  // The last picture starts at 8 s, which caps what can be recovered; the lower bound accepts the
  // loss of up to three seconds.
  EXPECT_GE(seconds, 5.0);
  EXPECT_LE(seconds, 8.0);
}

TEST(MovieWriter, AnInterruptedFileWithoutAFragmentIsLeftAlone) {
  test::TempDir dir;
  const fs::path temporary = dir.path() / ".recording_001.mp4.tmp-0011223344556677";
  {
    MovieWriter writer(dir.path() / "x.mp4", MovieSettings{64, 48, 64, 48, 30, VideoQuality::low});
    fs::copy_file(writer.temporaryPath(), temporary);  // the header alone
  }
  // A refusal must change neither name: the source stays where it was and no target appears.
  EXPECT_FALSE(platform::media::finishInterruptedMovie(temporary, dir.path() / "recording_001.mp4"));
  EXPECT_TRUE(fs::exists(temporary));
  EXPECT_FALSE(fs::exists(dir.path() / "recording_001.mp4"));
  EXPECT_FALSE(fs::exists(dir.path() / "x.mp4")) << "an unfinished writer leaves nothing under the real name";
}

TEST(MovieWriter, LaunchRecoveryNamesTheKilledMovieAfterTheFolderAndSkipsLiveOnes) {
  test::TempDir dir;
  const auto id = base::Uuid::random();
  const fs::path videos = dir.path() / id.toString() / "videos";
  fs::create_directories(videos);
  // This finished movie takes number 001. The killed one aims at the same name, so it has to come
  // back as recording_002.mp4.
  writeMovie(videos / "recording_001.mp4", VideoQuality::low, 0.5, 0.5);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    MovieWriter writer(videos / "recording_001.mp4", MovieSettings{320, 200, 320, 200, 30, VideoQuality::low});
    Pictures pictures(320, 200);
    for (int f = 0; f < 90; ++f) writer.appendVideo(pictures.next(), pictures.stride(), f * 1000000LL / 30);
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // A movie being written right now is not touched.
  MovieWriter live(videos / "recording_009.mp4", MovieSettings{64, 48, 64, 48, 30, VideoQuality::low});
  // The live writer was made after the child had ended, so the child never shared its file.
  // Exactly one result means that the scan told the two temporaries apart.
  const auto recovered = screen::recoverInterruptedMovies(dir.path());
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].sessionId, id);
  EXPECT_EQ(recovered[0].folder, videos);
  EXPECT_EQ(recovered[0].movie, videos / "recording_002.mp4");
  // The child was given 90 pictures, three seconds' worth; one second of them is enough here.
  EXPECT_GE(test::countVideoFrames(recovered[0].movie), 30);
  EXPECT_TRUE(fs::exists(live.temporaryPath()));
  EXPECT_TRUE(screen::folderHoldsMovie(videos));
  // The session folder lies two levels above the movies, so this shows that only the folder itself
  // is looked at, not what is below it.
  EXPECT_FALSE(screen::folderHoldsMovie(dir.path()));
}

}  // namespace
}  // namespace mirel
