// The recording overlay as a real window on the fixture's X server.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QScreen>

#include "app/shell/overlay_panel.h"
#include "base/settings_store.h"
#include "common/settings_keys.h"
#include "qt_test_app.h"
#include "session/transcript_state.h"

namespace mirel::app {
namespace {

using namespace std::chrono_literals;
namespace keys = common::keys;

class OverlayPanelTest : public testing::Test {
 protected:
  void SetUp() override {
    MIREL_REQUIRE_DISPLAY();
    panel_ = std::make_unique<OverlayPanel>(settings_);
  }
  // Null while the panel has no window or the root has no child of that object name; visible() and
  // text() turn that into false and an empty string.
  QQuickItem* item(const char* name) {
    auto* root = panel_->window() ? panel_->window()->rootObject() : nullptr;
    return root ? root->findChild<QQuickItem*>(name) : nullptr;
  }
  // QQuickItem::isVisible() is the effective value, so an item inside a hidden parent counts as
  // hidden too.
  bool visible(const char* name) {
    auto* i = item(name);
    return i && i->isVisible();
  }
  QString text(const char* name) {
    auto* i = item(name);
    return i ? i->property("text").toString() : QString();
  }
  // Centred across the free area, with the lower edge 100 above its bottom. For a free area of
  // 1280 x 800 at the origin and a width of 250, x is (1280 - 250) / 2 = 515 and y is 800 - 100 -
  // 40 = 660.
  QRect expectedGeometry(int width) const {
    const QRect a = QGuiApplication::primaryScreen()->availableGeometry();
    return QRect(a.x() + (a.width() - width) / 2, a.y() + a.height() - 100 - 40, width, 40);
  }

  base::SettingsStore settings_{std::nullopt};
  std::unique_ptr<OverlayPanel> panel_;
};

TEST_F(OverlayPanelTest, PreCreateBuildsAHiddenNonFocusablePanelWithoutViewErrors) {
  panel_->preCreate();
  QQuickView* w = panel_->window();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->errors().isEmpty());
  EXPECT_FALSE(w->isVisible());
  // The panel floats above other windows while the user dictates into one of them, so it must not
  // take the keyboard focus from that window.
  const auto flags = w->flags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
  EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
  panel_->preCreate();
  EXPECT_EQ(panel_->window(), w) << "a second preCreate keeps the panel";
}

TEST_F(OverlayPanelTest, WidthFollowsTheModeAndThePanelIsRebuiltOnlyWhenItChanges) {
  struct Step {
    const char* mode;  // nullptr: never written
    int width;
    bool rebuilt;
  };
  // The steps share one panel and one store, so each depends on the mode before it. The absent
  // mode, "waveform" and "bars" all give 250, and moving among them keeps the window; only a step
  // between 250 and 350 builds a new one.
  const Step steps[] = {
      {nullptr, 250, true},           {"waveform", 250, false},  {"transcription", 350, true},
      {"transcription", 350, false},  {"bars", 250, true},       {"waveform", 250, false},
  };
  QQuickView* previous = nullptr;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.mode ? s.mode : "(absent)");
    if (s.mode) settings_.setString(keys::overlayMode, s.mode);
    panel_->show();
    ASSERT_NE(panel_->window(), nullptr);
    EXPECT_EQ(panel_->overlayWidth(), s.width);
    EXPECT_EQ(panel_->window()->geometry(), expectedGeometry(s.width));
    // The first step has no earlier window to compare with, so its rebuilt value is not checked.
    if (previous) EXPECT_EQ(panel_->window() != previous, s.rebuilt);
    previous = panel_->window();
    EXPECT_TRUE(test::spinUntil([&] { return panel_->window()->isExposed(); }));
  }
}

TEST_F(OverlayPanelTest, ShowAgainRepositionsAndEmptiesTheWaveform) {
  panel_->show();
  // Ten more levels than the view model keeps, so the list stops at 60.
  for (int i = 0; i < 70; ++i) panel_->addLevel(0.05f);
  EXPECT_EQ(panel_->viewModel().levels().size(), 60);
  panel_->window()->setPosition(10, 10);  // dragged away
  QQuickView* w = panel_->window();
  // The panel is still visible here: a second show() must reset the position and the levels
  // without building a new window.
  panel_->show();
  EXPECT_EQ(panel_->window(), w);
  EXPECT_EQ(panel_->window()->geometry(), expectedGeometry(250));
  EXPECT_TRUE(panel_->viewModel().levels().isEmpty());
  EXPECT_TRUE(visible("waveform"));
}

TEST_F(OverlayPanelTest, LanguageBadgeNamesTheSelectedLanguageAndFollowsItLive) {
  panel_->show();
  EXPECT_EQ(text("languageBadge"), "AUTO");
  settings_.setString(keys::selectedLanguage, "de");
  // No further show() is made; the open panel must pick up the new setting by itself while events
  // are processed.
  EXPECT_TRUE(test::spinUntil([&] { return text("languageBadge") == "DE"; }));
  settings_.setString(keys::selectedLanguage, "auto");
  EXPECT_TRUE(test::spinUntil([&] { return text("languageBadge") == "AUTO"; }));
}

// The state picks one item at a time: the dot until audio is ready, "listening" while there is no
// text yet, then the live text.
TEST_F(OverlayPanelTest, TranscriptionModeShowsDotThenListeningThenTheLastSixtyCharacters) {
  auto transcript = std::make_shared<session::TranscriptState>();
  panel_->setTranscriptState(transcript);
  settings_.setString(keys::overlayMode, "transcription");
  panel_->show();
  EXPECT_FALSE(visible("waveform"));
  EXPECT_TRUE(visible("pulsingDot"));
  EXPECT_FALSE(visible("listening"));

  transcript->isAudioReady.set(true);
  // Read right after the set, with no events processed in between, so the change must reach the
  // QML item synchronously.
  EXPECT_TRUE(visible("listening"));
  EXPECT_FALSE(visible("pulsingDot"));

  std::string longText;
  // Each round adds 15 characters, 150 in all. The last 60 are the four rounds from "word6" on,
  // trailing space included; the text is ASCII, so substr() on bytes gives the same cut as one on
  // characters.
  for (int i = 0; i < 10; ++i) longText += "word" + std::to_string(i) + " and more ";
  transcript->overlayText.set(longText);
  EXPECT_TRUE(visible("liveText"));
  EXPECT_FALSE(visible("listening"));
  EXPECT_EQ(text("liveText"), QString::fromStdString(longText.substr(longText.size() - 60)));

  // Outside text is never interpreted as markup.
  transcript->overlayText.set("<b>x</b><img src=\"file:///etc/hostname\">");
  // At 40 characters the string is under the limit of 60 and must appear whole, tags included.
  EXPECT_EQ(text("liveText"), "<b>x</b><img src=\"file:///etc/hostname\">");
  EXPECT_EQ(item("liveText")->property("textFormat").toInt(), 0) << "Text.PlainText";

  // Characters, not bytes: sixty umlauts stay whole.
  std::string umlauts;
  // The two bytes are the UTF-8 form of U+00E4, so 70 characters take 140 bytes. A cut at 60 bytes
  // would leave only 30 of them.
  for (int i = 0; i < 70; ++i) umlauts += "\xc3\xa4";
  transcript->overlayText.set(umlauts);
  EXPECT_EQ(text("liveText"), QString(60, QChar(0xe4)));
}

TEST_F(OverlayPanelTest, TranscriptionModeWithoutTranscriptShowsTheWaveformInTheWidePanel) {
  // The width comes from the mode alone, while the content also needs a transcript; without one
  // the waveform fills in.
  settings_.setString(keys::overlayMode, "transcription");
  panel_->show();
  EXPECT_EQ(panel_->window()->width(), 350);
  EXPECT_TRUE(visible("waveform"));
}

TEST_F(OverlayPanelTest, HideFadesOutAndAShowDuringTheFadeStays) {
  panel_->show();
  ASSERT_TRUE(test::spinUntil([&] { return panel_->window()->isExposed(); }));
  panel_->hide();
  // hide() only starts the fade; the window stays up until it has ended, which leaves room for a
  // show() in between.
  EXPECT_TRUE(panel_->isFading());
  test::spinFor(50ms);
  panel_->show();
  EXPECT_FALSE(panel_->isFading());
  // Gives the earlier fade time to end and hide the window, had show() not called it off.
  test::spinFor(400ms);
  EXPECT_TRUE(panel_->window()->isVisible()) << "the fade of the earlier hide ordered the panel out";
  EXPECT_DOUBLE_EQ(panel_->window()->opacity(), 1.0);

  panel_->hide();
  EXPECT_TRUE(test::spinUntil([&] { return !panel_->window()->isVisible(); }));
  EXPECT_DOUBLE_EQ(panel_->window()->opacity(), 1.0) << "ready for the next show";
  EXPECT_FALSE(panel_->viewModel().shown());
}

}  // namespace
}  // namespace mirel::app
