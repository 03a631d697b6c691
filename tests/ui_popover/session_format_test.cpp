// The pure pieces of the session views: time texts, the scrub bar's maths,
// the sentiment faces and the source labels, with the values that are not
// finite or too large for an integer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ui/popover/session/session_format.h"
#include "ui/popover/session/transcript_chunk_model.h"

namespace mirel::ui::popover {
namespace {

// NaN compares false with everything, so a plain range check such as "x < 0" lets it through, and
// casting NaN, an infinity or an oversized double to an int is undefined in C++. The tables feed
// such values in to pin down the fallback of each function.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Fractions are dropped, so 75.9 still reads 1:15, and an hour part appears from 3600 on. The
// largest accepted value is that of a 32-bit int: 2147483647 is 596523 hours (2147482800 s) plus
// 847 s, which is 14:07. One second more falls back to 0:00, as negative and non-finite values do.
TEST(SessionFormat, ElapsedTime) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {{0, "0:00"},       {75, "1:15"},       {75.9, "1:15"},   {3599, "59:59"},
               {3600, "1:00:00"}, {3725, "1:02:05"},  {36000, "10:00:00"},
               {kNaN, "0:00"},    {-5, "0:00"},       {kInf, "0:00"},   {-kInf, "0:00"},
               {1e300, "0:00"},   {2147483648.0, "0:00"}, {2147483647.0, "596523:14:07"}};
  for (const auto& c : cases) EXPECT_EQ(formatElapsedTime(c.seconds), c.text) << c.seconds;
}

// Here minutes run past 59 instead of turning into hours: 75 * 60 + 3.99 gives 75:03. Each half
// falls back to 0:00 by itself, so a bad position leaves a good duration readable, as in the last
// row.
TEST(SessionFormat, PlaybackTimeTruncatesAndNeverCarriesIntoHours) {
  const struct {
    double position, duration;
    const char* text;
  } cases[] = {{0, 90 * 60, "0:00 / 90:00"},
               {75 * 60 + 3.99, 0, "75:03 / 0:00"},
               {0, 95.9, "0:00 / 1:35"},
               {59.999, 61, "0:59 / 1:01"},
               {kNaN, kInf, "0:00 / 0:00"},
               {1e300, -1, "0:00 / 0:00"},
               {-kInf, 12.4, "0:00 / 0:12"}};
  for (const auto& c : cases) EXPECT_EQ(formatPlaybackTime(c.position, c.duration), c.text) << c.position;
}

// The expected offsets are those of a knob 10 wide, centred on the end of the fill and held inside
// the track. With width 200, progress 0.5 fills 100 and puts the knob at 95; full progress would
// give 195 and is held at 190; 0.02 fills 4, would give -1 and is held at 0. A width that is zero,
// negative or NaN gives 0 for both.
TEST(SessionFormat, ScrubFillAndKnobStayOnTheTrack) {
  const struct {
    double width, progress, fill, knob;
  } cases[] = {{200, 0.5, 100, 95}, {200, 0, 0, 0},     {200, 1, 200, 190},  {200, 0.02, 4, 0},
               {200, kNaN, 0, 0},   {200, 1.7, 200, 190}, {200, -1, 0, 0},   {200, kInf, 200, 190},
               {0, 0.5, 0, 0},      {0, 1, 0, 0},       {kNaN, 0.5, 0, 0},   {-50, 0.5, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(scrubFillWidth(c.width, c.progress), c.fill) << c.width << " " << c.progress;
    EXPECT_DOUBLE_EQ(scrubKnobOffset(c.width, c.progress), c.knob) << c.width << " " << c.progress;
  }
  // NaN needs a test of its own, because std::clamp would hand it back unchanged. It counts as no
  // progress, while positive infinity in the table above counts as full.
  EXPECT_DOUBLE_EQ(clampedProgress(kNaN), 0);
  EXPECT_DOUBLE_EQ(clampedProgress(-kInf), 0);
}

// The target is x / width * duration, so 150 of 200 over 100 s is 75 s, with x outside the bar
// held to its ends. A zero width must not reach the division. An infinite duration gives 0, since
// no finite place in it can be named.
TEST(SessionFormat, ScrubSeekTarget) {
  const struct {
    double x, width, duration, target;
  } cases[] = {{150, 200, 100, 75}, {-20, 200, 100, 0},  {260, 200, 100, 100}, {0, 200, 100, 0},
               {200, 200, 100, 100}, {50, 0, 100, 0},   {50, 200, kNaN, 0},   {kNaN, 200, 100, 0},
               {50, 200, kInf, 0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(scrubSeekTarget(c.x, c.width, c.duration), c.target) << c.x;
}

// The whole label has to match once lower-cased: "very positive" and " positive" contain a known
// word and still get the question mark. The shown text is worked out separately and keeps unknown
// labels readable. "éNERVÉ" becoming "Énervé" means that case is mapped by character, not by UTF-8
// byte.
TEST(SessionFormat, SentimentFacesByTheWholeLowerCasedLabel) {
  const struct {
    const char* label;
    SentimentColor color;
    const char* symbol;
    const char* shown;
  } cases[] = {{"POSITIVE", SentimentColor::green, "face.smiling", "Positive"},
               {"positive", SentimentColor::green, "face.smiling", "Positive"},
               {"Negative", SentimentColor::red, "face.dashed", "Negative"},
               {"mixed", SentimentColor::orange, "face.smiling.inverse", "Mixed"},
               {"neutral", SentimentColor::gray, "minus.circle", "Neutral"},
               {"very positive", SentimentColor::secondary, "questionmark.circle", "Very Positive"},
               {" positive", SentimentColor::secondary, "questionmark.circle", " Positive"},
               {"éNERVÉ", SentimentColor::secondary, "questionmark.circle", "Énervé"},
               {"", SentimentColor::secondary, "questionmark.circle", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(sentimentFace(c.label), (SentimentFace{c.color, c.symbol})) << c.label;
    EXPECT_EQ(capitalizedWords(c.label), c.shown) << c.label;
  }
  // A tab or a line break starts a new word just as a space does, and white space is passed
  // through as it stands, so the double space survives.
  EXPECT_EQ(capitalizedWords("a\tb\nc  d"), "A\tB\nC  D");
  EXPECT_EQ(sentimentColorName(SentimentColor::gray), "gray");
  EXPECT_EQ(sentimentColorName(SentimentColor::secondary), "secondary");
}

// Only the exact key "overall" is rewritten. Other keys, "OVERALL" and "Bob" among them, are shown
// as they are stored.
TEST(SessionFormat, SentimentKeysAndOrder) {
  EXPECT_EQ(sentimentKeyLabel("overall"), "Overall");
  EXPECT_EQ(sentimentKeyLabel("OVERALL"), "OVERALL");
  EXPECT_EQ(sentimentKeyLabel("Overall"), "Overall");
  EXPECT_EQ(sentimentKeyLabel("Bob"), "Bob");
  // The expected order is by bytes, not by alphabet: capitals come before small letters, so "Bob"
  // precedes "alice", and "Émile" starts with a byte above ASCII and lands after "zoe". "overall"
  // gets no special place.
  const auto sorted = sortedSentiments({{"overall", "mixed"}, {"alice", "positive"}, {"Bob", "negative"},
                                        {"Émile", "neutral"}, {"zoe", "neutral"}});
  std::vector<std::string> keys;
  for (const auto& [key, label] : sorted) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Bob", "alice", "overall", "zoe", "Émile"}));
}

TEST(SessionFormat, AudioSourceLabels) {
  EXPECT_EQ(audioSourceLabel(session::AudioSource::microphone), "Microphone");
  EXPECT_EQ(audioSourceLabel(session::AudioSource::systemAudio), "System Audio");
  EXPECT_EQ(audioSourceLabel(session::AudioSource::systemAudioAndMicrophone), "System Audio + Microphone");
  EXPECT_EQ(audioSourceLabel(session::AudioSource::manual), "Manual Entry");
  EXPECT_EQ(audioSourceLabel(session::AudioSource::audioImport), "Audio Import");
}

}  // namespace
}  // namespace mirel::ui::popover

namespace mirel::ui::popover {
namespace {

// Each piece but the last is closed: it has reached the minimum length and ends in white space.
// Text added at the end therefore cannot move an earlier cut, which is what lets the model update
// a growing transcript by touching its last rows.
TEST(TranscriptChunks, PiecesJoinToTheTextAndGrowthTouchesOnlyTheEnd) {
  QString text;
  for (int i = 0; i < 400; ++i) text += QStringLiteral("segment number %1 says a few words. ").arg(i);
  const auto pieces = cutTranscript(text);
  ASSERT_GT(pieces.size(), 4u);
  QString joined;
  for (const auto& piece : pieces) {
    joined += piece;
    // The loop variable is a reference into the vector, so comparing addresses picks out the last
    // piece, which may be short and may end in mid-word.
    if (&piece != &pieces.back()) {
      EXPECT_GE(piece.size(), TranscriptChunkModel::kChunkCharacters);
      EXPECT_TRUE(piece.back().isSpace());
    }
  }
  EXPECT_EQ(joined, text);
  EXPECT_TRUE(cutTranscript(QString()).empty());
  // kChunkCharacters is a minimum and not a limit: without a place to cut, a piece grows as long
  // as the text.
  EXPECT_EQ(cutTranscript(QString(5000, QChar('x'))).size(), 1u) << "no white space: one piece";

  TranscriptChunkModel model;
  model.setText(text);
  ASSERT_EQ(model.chunks(), pieces);
  int changed = 0, inserted = 0, resets = 0;
  std::vector<int> changedRows;
  // The signals are connected after the first setText(), so the counters see only the updates that
  // follow it.
  QObject::connect(&model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& a, const QModelIndex&) {
    ++changed;
    changedRows.push_back(a.row());
  });
  QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&] { ++inserted; });
  QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
  // One more segment: only the last piece changes.
  model.setText(text + QStringLiteral("one more. "));
  // Comparing the whole vector checks both that dataChanged came once and that it began at the
  // last row.
  EXPECT_EQ(changedRows, std::vector<int>{static_cast<int>(pieces.size()) - 1});
  EXPECT_EQ(inserted, 0);
  // Enough for a new piece: the last one is cut and one row follows.
  QString longer = text + QStringLiteral("one more. ");
  // The 2100 letters hold no white space, so no cut can fall among them; the space before "tail"
  // is the next place for one.
  longer += QString(2100, QChar('y')) + QStringLiteral(" tail");
  model.setText(longer);
  EXPECT_EQ(inserted, 1);
  QString back;
  for (const auto& piece : model.chunks()) back += piece;
  EXPECT_EQ(back, longer);
  EXPECT_EQ(model.data(model.index(0), TranscriptChunkModel::textRole).toString(), pieces[0]);
  // A text that changed at its start (a new speaker label) replaces rows, and a short one removes them.
  model.setText(QStringLiteral("[Speaker 1]\n") + text);
  // New text at the front shifts the cuts behind it, so the rows must equal a fresh cut of the
  // whole text, not the old rows with a patched first one.
  EXPECT_EQ(model.chunks(), cutTranscript(QStringLiteral("[Speaker 1]\n") + text));
  model.setText(QStringLiteral("short"));
  EXPECT_EQ(model.chunks(), std::vector<QString>{QStringLiteral("short")});
  EXPECT_EQ(model.rowCount(), 1);
  // Growth, a changed start and shrinking all have to go through row signals, because a reset
  // makes an attached view rebuild itself from nothing.
  EXPECT_EQ(resets, 0);
}

}  // namespace
}  // namespace mirel::ui::popover
