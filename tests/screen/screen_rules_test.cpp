// The pure rules: encoded sizes, file numbering, settings readers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/settings_store.h"
#include "common/settings_keys.h"
#include "platform/media/image_reader.h"
#include "platform/media/media_error.h"
#include "platform/screen/display_geometry.h"
#include "platform/screen/frame_grabber.h"
#include "screen_test_support.h"
#include "support/temp_env.h"
#include "screen/numbered_files.h"
#include "screen/screen_movie_recorder.h"

namespace mirel {
namespace {

using platform::screen::encodedSize;
using platform::screen::PixelSize;
using platform::screen::scaleFactor;

// Sizes come as points times scale, are shrunk by one common factor until they fit 4096 by 2304,
// and are then rounded down to even numbers. The rows cover each of these steps alone and
// together.
TEST(ScreenRules, EncodedSizeFitsTheEncoderAndStaysEven) {
  struct Case {
    double width, height;
    int scale;
    PixelSize expected;
  };
  // 2560x1440 at scale 2 is 5120x2880, and a factor of 0.8 brings it to 4096x2304. 3440x1440 at 2
  // is 6880x2880, where the width decides: 2880 * 4096 / 6880 is about 1714.6, so 1714. 4097x100
  // shrinks to a height of about 99.98, which drops to 98 and not up to 100. For 5000x5000 the
  // height is the tighter limit.
  const std::vector<Case> cases = {
      {1512, 982, 2, {3024, 1964}},  {2560, 1440, 2, {4096, 2304}}, {3440, 1440, 2, {4096, 1714}},
      {1920, 1080, 1, {1920, 1080}}, {1280, 800, 1, {1280, 800}},   {1281, 801, 1, {1280, 800}},
      {4097, 100, 1, {4096, 98}},    {5000, 5000, 1, {2304, 2304}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodedSize(c.width, c.height, c.scale), c.expected) << c.width << "x" << c.height << " @" << c.scale;
  }
}

// The factor is a whole-number division that drops the remainder: 3000 / 1512 is about 1.98 and
// still gives 1, not 2. A width of 0 points has no quotient and must give 1 instead of dividing by
// zero.
TEST(ScreenRules, ScaleFactorIsWholeAndAZeroPointWidthCountsAsOne) {
  struct Case {
    int pixels, points, expected;
  };
  for (const Case& c : std::vector<Case>{{3024, 1512, 2}, {1920, 1920, 1}, {1920, 0, 1}, {1512, 1512, 1}, {3000, 1512, 1}})
    EXPECT_EQ(scaleFactor(c.pixels, c.points), c.expected) << c.pixels << "/" << c.points;
}

// The next name is one above the highest number found, so a gap is not filled: 001 and 003 lead to
// 004. Reusing a gap would put a newer movie before an older one in name order.
TEST(ScreenRules, MovieNamesNumberOnFromTheHighestMovie) {
  struct Case {
    std::vector<std::string> names;
    std::string expected;
  };
  // Numbers compare by value and not as text, so 1000 beats 002 and leads to 1001. Three digits
  // are a minimum width, which is why 999 is followed by 1000. The last row holds names that must
  // not count: a capital in the prefix or extension, no digits, and a hidden temporary file.
  const std::vector<Case> cases = {
      {{}, "recording_001.mp4"},
      {{"recording_001.mp4", "notes.txt"}, "recording_002.mp4"},
      {{"recording_001.mp4", "clip.MP4"}, "recording_002.mp4"},
      {{"clip.MP4"}, "recording_001.mp4"},
      {{"recording_002.mp4"}, "recording_003.mp4"},
      {{"recording_001.mp4", "recording_003.mp4"}, "recording_004.mp4"},
      {{"recording_999.mp4"}, "recording_1000.mp4"},
      {{"recording_1000.mp4", "recording_002.mp4"}, "recording_1001.mp4"},
      {{"Recording_005.mp4", "recording_x.mp4", "recording_007.MP4", ".recording_009.mp4.tmp-00ff"},
       "recording_001.mp4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(screen::ScreenMovieRecorder::nextVideoFileName(c.names), c.expected) << testing::PrintToString(c.names);
  }
  // The match is case-sensitive for screenshots too: 010.JPG is passed over, which leaves 4 as the
  // highest. The order of the names plays no part.
  EXPECT_EQ(screen::highestNumber({"screenshot_004.jpg", "screenshot_010.JPG", "screenshot_002.jpg"}, "screenshot_",
                                  ".jpg"),
            4);
  EXPECT_EQ(screen::numberedName("screenshot_", 1000, ".jpg"), "screenshot_1000.jpg");
}

// A value that is absent or out of range must read as the default, while a usable one comes back
// unchanged.
TEST(ScreenRules, SettingsReadersFallBackAsDocumented) {
  using Quality = screen::ScreenRecordingService::VideoQuality;
  struct RateCase {
    std::optional<std::int64_t> stored;
    std::int64_t expected;
  };
  for (const RateCase& c : std::vector<RateCase>{{0, 30}, {-1, 30}, {std::nullopt, 30}, {15, 15}, {60, 60}}) {
    // A new store for each row keeps the value of the row before from standing in for an absent
    // one.
    base::SettingsStore store(std::nullopt);
    if (c.stored) store.setInteger(common::keys::screenRecordingFrameRate, *c.stored);
    EXPECT_EQ(common::settings::screenRecordingFrameRate(store), c.expected);
  }
  struct QualityCase {
    std::optional<std::string> stored;
    Quality expected;
  };
  // Quality names match exactly, so "LOW" is as unknown as "ultra", and both read as medium.
  for (const QualityCase& c : std::vector<QualityCase>{{"low", Quality::low},
                                                        {"high", Quality::high},
                                                        {"LOW", Quality::medium},
                                                        {"ultra", Quality::medium},
                                                        {std::nullopt, Quality::medium}}) {
    base::SettingsStore store(std::nullopt);
    if (c.stored) store.setString(common::keys::screenRecordingQuality, *c.stored);
    EXPECT_EQ(screen::ScreenMovieRecorder::videoQuality(store), c.expected) << c.stored.value_or("(absent)");
  }
  // The interval has the same fallback of 30 for zero, negative and absent values. The row with 2
  // shows that small positive intervals are not raised.
  for (const RateCase& c : std::vector<RateCase>{{0, 30}, {-5, 30}, {std::nullopt, 30}, {2, 2}}) {
    base::SettingsStore store(std::nullopt);
    if (c.stored) store.setInteger(common::keys::screenshotInterval, *c.stored);
    EXPECT_EQ(common::settings::screenshotInterval(store), c.expected);
  }
  EXPECT_EQ(platform::media::averageBitRate(Quality::low), 2'000'000);
  EXPECT_EQ(platform::media::averageBitRate(Quality::medium), 5'000'000);
  EXPECT_EQ(platform::media::averageBitRate(Quality::high), 10'000'000);
}


// A stream's picture reaches the encoder as packed BGRX whatever its row
// padding and byte order: one copy, the right colours, no padding bytes.
TEST(ScreenRules, FramesArePackedAsBgrxWhateverTheirStrideAndOrder) {
  // Two pixels a row, two rows, four bytes of padding after each row.
  const std::vector<std::uint8_t> rows = {1, 2, 3, 0, 4, 5, 6, 0, 0xee, 0xee, 0xee, 0xee,
                                          7, 8, 9, 0, 10, 11, 12, 0, 0xee, 0xee, 0xee, 0xee};
  // One source buffer is read under both byte orders, so only the order of the colour bytes may
  // differ between the results.
  struct Case {
    platform::screen::PixelOrder order;
    std::vector<std::uint8_t> packed;
  };
  // For rgbx the first and third byte of each pixel change places: 1, 2, 3, 0 becomes 3, 2, 1, 0.
  // The fourth byte stays where it is.
  const Case cases[] = {
      {platform::screen::PixelOrder::bgrx, {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0}},
      {platform::screen::PixelOrder::rgbx, {3, 2, 1, 0, 6, 5, 4, 0, 9, 8, 7, 0, 12, 11, 10, 0}},
  };
  for (const auto& c : cases) {
    // The stride is 12 bytes while two pixels take 8, so even the bgrx frame does not count as
    // packed and has to be copied.
    platform::screen::Frame frame{rows.data(), 2, 2, 12, c.order};
    EXPECT_FALSE(frame.packedBgrx());
    // 2 * 2 * 4 = 16 bytes are due. The 0xaa filling shows up in the comparison if the copy leaves
    // a byte unwritten, as 0xee does if padding is copied.
    std::vector<std::uint8_t> out(16, 0xaa);
    platform::screen::copyAsPackedBgrx(frame, out.data());
    EXPECT_EQ(out, c.packed) << static_cast<int>(c.order);
  }
  // One row with a stride of 8, exactly two pixels of 4 bytes, in bgrx order: this is already the
  // encoder's layout.
  platform::screen::Frame packed{rows.data(), 2, 1, 8, platform::screen::PixelOrder::bgrx};
  EXPECT_TRUE(packed.packedBgrx());
}

// The Screenshot portal hands over a file: read back as BGRX, and a file
// that is no picture is an error, not a black screenshot.
TEST(ScreenRules, APortalsPictureFileIsReadAsBgrx) {
  test::TempDir dir;
  const auto png = dir.path() / "shot.png";
  // commandOutput reads stdout only, so 2>&1 is needed to get ffmpeg's error text into the message
  // of the assertion below.
  const std::string made = test::commandOutput(
      "ffmpeg -v error -f lavfi -i 'color=c=0x2040c0:s=64x48' -frames:v 1 " + png.string() + " 2>&1");
  ASSERT_TRUE(std::filesystem::exists(png)) << made;
  const auto image = platform::media::readImageAsBgrx(png);
  ASSERT_EQ(image.width, 64);
  ASSERT_EQ(image.height, 48);
  ASSERT_EQ(image.pixels.size(), 64u * 48u * 4u);
  // Row 24, column 32 of a 64-pixel row: (1536 + 32) * 4 = byte 6272. This holds only for rows
  // without padding, which the size check above has established.
  const std::uint8_t* middle = image.pixels.data() + (24 * 64 + 32) * 4;
  // The tolerance of 3 leaves room for rounding in colour conversion, yet is far too small to hide
  // swapped channels.
  EXPECT_NEAR(middle[0], 0xc0, 3);  // blue
  EXPECT_NEAR(middle[1], 0x40, 3);  // green
  EXPECT_NEAR(middle[2], 0x20, 3);  // red

  const auto broken = dir.path() / "broken.png";
  // The file starts with a real PNG signature, so a check of the first bytes alone would accept
  // it; the error has to come from decoding.
  test::writeFile(broken, "\x89PNG\r\n\x1a\nnot really");
  EXPECT_THROW(platform::media::readImageAsBgrx(broken), platform::media::MediaError);
  EXPECT_THROW(platform::media::readImageAsBgrx(dir.path() / "missing.png"), platform::media::MediaError);
}

}  // namespace
}  // namespace mirel
