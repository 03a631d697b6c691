// The playback bar and the session views' player rules on the PulseAudio
// fixture: real files played into the null sink and heard on its monitor,
// the bars of two sessions over the one player, skips, scrubbing, the end of
// a file, a file that fails; and the bar drawn offscreen at half way.
#include <gtest/gtest.h>

#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <QtQml/qqmlextensionplugin.h>

#include "player_support.h"
#include "session_fixture.h"
#include "support/offscreen_quick.h"
#include "support/quick_items.h"
#include "ui/popover/popover_keys.h"
#include "ui/popover/session/playback_bar_model.h"
#include "ui/shared/qml_imports.h"
#include "ui/shared/theme.h"

// Static QML plugins have to be referenced from code, or the linker drops them and the QML imports
// fail at run time.
Q_IMPORT_QML_PLUGIN(Mirel_SharedPlugin)
Q_IMPORT_QML_PLUGIN(Mirel_PopoverPlugin)

namespace mirel::ui::popover {
namespace {

using audio::PlaybackState;
using audio::test::MediaFiles;
using audio::test::MonitorRecorder;
using State = session::Session::ProcessingState;
constexpr std::size_t kRate = 16'000;

// The session fixture, the bars and the view all work on the one player_ of the base class, so
// what one bar does shows in the others. The tests skip along with the base class when it cannot
// set up.
class SessionPlayback : public audio::test::PlayerTest {
 protected:
  void SetUp() override {
    PlayerTest::SetUp();
    // A skip in the base SetUp() returns only from that function, so without this check the set-up
    // would go on with a player that may not be there.
    if (IsSkipped()) return;
    test::offscreenApp();
    f = std::make_unique<test::SessionFixture>();
    // Handed over before a test calls f->build(), so that the view models use the same player as
    // the bars made by hand.
    f->player = player_;
  }
  void TearDown() override {
    // Users go before what they use: the keys refer to the view and the view model, the view shows
    // the model from the fixture, and the fixture uses the player, which the base class takes down
    // last. Leaving this to the member destructors would be too late, as they run after
    // TearDown().
    keys_.reset();
    view_.reset();
    f.reset();
    PlayerTest::TearDown();
  }
  // The name also names the audio file, so sessions in one test need different names to keep their
  // files apart.
  session::Session withAudio(const std::string& name, const std::filesystem::path& file) {
    return f->stored(name, State::completed, "some words", MediaFiles::copyOf(file, name + ".m4a").string());
  }

  std::unique_ptr<test::SessionFixture> f;
  std::unique_ptr<QQuickView> view_;
  std::unique_ptr<PopoverKeys> keys_;
};

// Both bars watch the same player, and the loaded session id decides which one is live. Bar A gets
// no call when B starts, yet it has to fall back to its idle look.
TEST_F(SessionPlayback, PlayingBWhileAPlaysTurnsAIdleAndBLive) {
  MonitorRecorder monitor;
  ASSERT_TRUE(monitor.waitFor(kRate / 10)) << "the sink's monitor delivers nothing";
  const auto a = withAudio("a", MediaFiles::get().tone12_5s);
  const auto b = withAudio("b", MediaFiles::get().tone12_5s);
  PlaybackBarModel barA(*player_), barB(*player_);
  barA.setSession(a);
  barB.setSession(b);
  EXPECT_EQ(barA.timeText(), "0:00 / 0:12") << "idle: the file's length";

  barA.playPause();
  EXPECT_TRUE(barA.isPlaying());
  EXPECT_EQ(barA.playSymbol(), "pause.fill");
  EXPECT_EQ(barA.playHelp(), "Pause");
  barB.playPause();
  EXPECT_FALSE(barA.isLoaded());
  EXPECT_FALSE(barA.isActive());
  EXPECT_EQ(barA.playSymbol(), "play.fill");
  EXPECT_EQ(barA.timeText(), "0:00 / 0:12");
  EXPECT_DOUBLE_EQ(barA.progress(), 0);
  EXPECT_TRUE(barB.isPlaying());
  // Marks where the recording stands, so the tone is measured only in what arrives after B was
  // started.
  const std::size_t from = monitor.size();
  // Long enough to have sound to measure and still below one second, so the position reads 0:00 in
  // the next check.
  ASSERT_TRUE(pumpUntil([&] { return player_->currentTime() > 0.6; }));
  EXPECT_EQ(barB.timeText(), "0:00 / 0:12");
  EXPECT_GT(audio::test::toneAmplitude(monitor.samples(from, monitor.size()), 440), 0.05) << "B is heard";

  // Pause, resume; Stop makes both idle.
  barB.playPause();
  EXPECT_EQ(player_->state(), PlaybackState::paused);
  EXPECT_TRUE(barB.isActive());
  EXPECT_EQ(barB.playSymbol(), "play.fill");
  barB.playPause();
  EXPECT_EQ(player_->state(), PlaybackState::playing);
  barB.stop();
  EXPECT_FALSE(barB.isActive());
  // Stop unloads the session, while pausing keeps it loaded and the bar active.
  EXPECT_EQ(player_->loadedSessionId(), std::nullopt);
}

TEST_F(SessionPlayback, SkipsAndScrubbingSeekWithinTheFile) {
  const auto a = withAudio("a", MediaFiles::get().tone12_5s);
  const auto b = withAudio("b", MediaFiles::get().tone12_5s);
  PlaybackBarModel barA(*player_), barB(*player_);
  barA.setSession(a);
  barB.setSession(b);
  // Not loaded, or stopped: nothing.
  barA.scrub(150, 200);
  barA.skipForward();
  EXPECT_EQ(player_->loadedSessionId(), std::nullopt);

  barA.playPause();
  barA.playPause();  // paused: scrubbing moves the position without playing
  const double d = player_->duration();
  // The length of an encoded file can be slightly off, so the steps below use the measured d
  // instead of 12.5.
  ASSERT_NEAR(d, 12.5, 0.05);
  barA.scrub(150, 200);
  EXPECT_NEAR(player_->currentTime(), 0.75 * d, 1e-6);
  EXPECT_EQ(player_->state(), PlaybackState::paused);
  // 0.75 * 12.5 is 9.375 s, cut to 0:09.
  EXPECT_EQ(barA.timeText(), "0:09 / 0:12");
  EXPECT_NEAR(barA.progress(), 0.75, 1e-6);
  barA.scrub(-30, 200);
  EXPECT_EQ(player_->currentTime(), 0);
  barA.scrub(260, 200);
  EXPECT_NEAR(player_->currentTime(), d, 1e-6);
  // The other session's bar cannot scrub this one.
  barB.scrub(20, 200);
  EXPECT_NEAR(player_->currentTime(), d, 1e-6);

  // Turns a time into a place on the 200-wide bar: 4 / 12.5 * 200 is 64. Skipping back from 4 s
  // has to stop at 0 and not go below it; the forward skip from 5 s before the end has to stop at
  // d in the same way.
  barA.scrub(4 / d * 200, 200);
  ASSERT_NEAR(player_->currentTime(), 4, 1e-6);
  barA.skipBack();
  EXPECT_EQ(player_->currentTime(), 0);
  barA.scrub((d - 5) / d * 200, 200);
  barA.skipForward();
  EXPECT_NEAR(player_->currentTime(), d, 1e-6);
}

TEST_F(SessionPlayback, EndOfFileKeepsTheSessionLoadedAndPlayStartsAgain) {
  const auto a = withAudio("a", MediaFiles::get().tone2s);
  PlaybackBarModel bar(*player_);
  bar.setSession(a);
  bar.playPause();
  ASSERT_TRUE(pumpUntil([&] { return player_->state() == PlaybackState::stopped; }));
  // Reaching the end differs from Stop: the session stays loaded and only the bar turns inactive,
  // so the length still comes from the player.
  EXPECT_TRUE(bar.isLoaded());
  EXPECT_FALSE(bar.isActive());
  EXPECT_EQ(bar.playSymbol(), "play.fill");
  EXPECT_EQ(bar.timeText(), "0:00 / 0:02") << "the player's duration";
  bar.playPause();
  EXPECT_TRUE(bar.isPlaying());
  // Playing on from the old position would leave the time near 2 s, so a small value proves a
  // start from the beginning.
  EXPECT_LT(player_->currentTime(), 0.5);
}

TEST_F(SessionPlayback, AFileThatFailsLeavesTheBarIdle) {
  auto s = f->stored("bad", State::completed, "", MediaFiles::get().notAudio.string());
  // Drops what stored() put in, so the two segments below are the only source of a length. Taking
  // the first one would show 0:12; the last one ends at 95.9, which is cut to 1:35.
  s.segments = {};
  for (double end : {12.4, 95.9}) {
    session::TranscriptSegment seg;
    seg.text = "x";
    seg.endTime = end;
    s.segments.push_back(seg);
  }
  PlaybackBarModel bar(*player_);
  bar.setSession(s);
  EXPECT_EQ(bar.timeText(), "0:00 / 1:35") << "an unreadable length: the last segment's end";
  bar.playPause();
  EXPECT_FALSE(bar.isActive());
  EXPECT_EQ(bar.playSymbol(), "play.fill");
  EXPECT_EQ(bar.timeText(), "0:00 / 1:35");
}

// Changing the selection and going back follow different rules: a detail that is replaced stops
// the player only if its own session is loaded, whereas Back stops the player whatever it holds.
TEST_F(SessionPlayback, LeavingTheDetailStopsOnlyItsOwnAudio) {
  const auto a = withAudio("a", MediaFiles::get().tone12_5s);
  const auto b = withAudio("b", MediaFiles::get().tone12_5s);
  const auto c = withAudio("c", MediaFiles::get().tone12_5s);
  auto& m = f->build();
  m.handleAppear();
  m.setSelectedSession(a);
  m.detail()->playbackBar()->playPause();
  ASSERT_EQ(player_->loadedSessionId(), a.id);
  // Choosing B leaves A's detail, which held the player.
  m.setSelectedSession(b);
  EXPECT_EQ(player_->loadedSessionId(), std::nullopt);

  // A player holding another session plays on when the selection changes...
  PlaybackBarModel other(*player_);
  other.setSession(c);
  other.playPause();
  m.setSelectedSession(a);
  EXPECT_EQ(player_->loadedSessionId(), c.id);
  EXPECT_EQ(player_->state(), PlaybackState::playing);
  // ...and Back stops whatever plays.
  m.detail()->close();
  EXPECT_EQ(player_->loadedSessionId(), std::nullopt);
  EXPECT_EQ(m.content(), MiddleContent::browser);

  // The live panel's Back stops it too.
  f->transcript->sessionId.set(c.id);
  ASSERT_TRUE(m.live()->showsPlayer());
  m.live()->playbackBar()->playPause();
  EXPECT_EQ(player_->loadedSessionId(), c.id);
  m.live()->close();
  EXPECT_EQ(player_->loadedSessionId(), std::nullopt);
}

TEST_F(SessionPlayback, TheFillEndsAtTheMiddleOfA200PixelBarAtHalfWay) {
  test::QtWarnings warnings;
  const auto a = withAudio("a", MediaFiles::get().tone12_5s);
  auto& m = f->build();
  view_ = std::make_unique<QQuickView>();
  shared::addImportPaths(*view_->engine());
  view_->setResizeMode(QQuickView::SizeRootObjectToView);
  view_->resize(500, 500);
  // Set before setSource(), because the bindings in the root item already read the view model
  // while it is being created.
  view_->setInitialProperties({{"viewModel", QVariant::fromValue(static_cast<QObject*>(&m))}});
  view_->setSource(QUrl("qrc:/qt/qml/Mirel/Popover/MenuBarView.qml"));
  ASSERT_TRUE(view_->errors().isEmpty()) << view_->errors().front().toString().toStdString();
  keys_ = std::make_unique<PopoverKeys>(m, *view_);
  view_->show();
  m.setSelectedSession(a);
  m.detail()->playbackBar()->playPause();
  // The second call pauses, so the position stays at half way while the window is laid out and
  // drawn.
  m.detail()->playbackBar()->playPause();
  ASSERT_EQ(player_->state(), PlaybackState::paused);
  player_->seek(player_->duration() / 2);

  const auto bars = test::itemsNamed(view_->rootObject(), "scrubBar");
  QQuickItem* bar = nullptr;
  // The scene can hold more than one scrub bar, and only a visible one can be measured in the
  // picture.
  for (QQuickItem* candidate : bars)
    if (candidate->isVisible()) bar = candidate;
  ASSERT_NE(bar, nullptr);
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Takes the bar's surplus width off the window: a bar of 440 would make the window 260 wide.
  // This relies on the bar following the window's width one to one, and the check after the loop
  // confirms it.
  view_->resize(500 - static_cast<int>(bar->width()) + 200, 500);
  for (int i = 0; i < 10 && bar->width() != 200; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_EQ(bar->width(), 200);

  const QImage grab = view_->grabWindow();
  if (const char* dir = std::getenv("MIREL_SCREENSHOT_DIR")) grab.save(QString(dir) + "/playback-half.png");
  // The grabbed image counts device pixels and the items count logical ones, so coordinates are
  // multiplied by this ratio before a pixel is read.
  const qreal dpr = grab.devicePixelRatio();
  const QRectF r = bar->mapRectToScene(QRectF(0, 0, bar->width(), bar->height()));
  const auto accent = [&](double x, double y) {
    // The theme's accent, give or take the edges' blending.
    const QColor c = grab.pixelColor(static_cast<int>(x * dpr), static_cast<int>(y * dpr));
    const QColor a = shared::ThemePalette::dark().accent;
    return std::abs(c.red() - a.red()) < 24 && std::abs(c.green() - a.green()) < 24 && std::abs(c.blue() - a.blue()) < 24;
  };
  const double mid = r.top() + r.height() / 2;
  // Along the track: the fill from the start, the bare track at the end.
  EXPECT_TRUE(accent(r.left() + 10, mid));
  // 80 lies inside the fill and clear of the knob, which covers about 95 to 105.
  EXPECT_TRUE(accent(r.left() + 80, mid));
  EXPECT_FALSE(accent(r.right() - 10, mid));
  // Just below the 4-px track only the knob is drawn, centred on the fill's end.
  double first = -1, last = -1;
  // Half a device pixel per step, so no column is missed. The middle between the first and last
  // hit is the knob's centre, even where this row cuts it narrower than its full width.
  for (double x = r.left(); x < r.right(); x += 0.5 / dpr) {
    if (!accent(x, mid + 3)) continue;
    if (first < 0) first = x;
    last = x;
  }
  ASSERT_GE(first, 0) << "no knob";
  EXPECT_NEAR((first + last) / 2, r.left() + 100, 2);
  QQuickItem* fill = test::itemsNamed(bar, "scrubFill")[0];
  // Checks the item's geometry as well, so a failure shows whether the layout or the drawing is
  // off.
  EXPECT_NEAR(fill->mapRectToScene(QRectF(0, 0, fill->width(), fill->height())).right(), r.left() + 100, 2);
  // Broken QML bindings are reported only as warnings, so they would pass unnoticed if the picture
  // happened to be right.
  EXPECT_TRUE(warnings.all().empty()) << warnings.first();
}

}  // namespace
}  // namespace mirel::ui::popover
