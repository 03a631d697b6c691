// The Voices tab, the add-voice-profile sheet and the trimmer in QML on the
// offscreen platform, read from the items a user sees and from grabs of the
// window.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "support/offscreen_quick.h"
#include "support/quick_items.h"
#include "ui/shared/qml_imports.h"
#include "voices_fixture.h"

// Loads the settings view into a software-rendered window bound to a real view model, then finds
// items by object name and checks their properties, their pixels and their answers to mouse
// clicks. A test prepares the store, calls show() to build the model and the view, and calls
// settle() after each change so that queued work and bindings catch up before anything is read.
// TearDown() fails a test that caused Qt warnings. The two plugin imports link the statically
// built QML modules and have to stand outside any namespace.
Q_IMPORT_QML_PLUGIN(Mirel_SharedPlugin)
Q_IMPORT_QML_PLUGIN(Mirel_SettingsPlugin)

namespace mirel::ui::settings::test {
namespace {

using mirel::test::itemsNamed;

class VoicesViews : public VoicesFixture {
 protected:
  // The backend is chosen before the application and the first window exist, because Qt Quick
  // reads the variable when it sets up its scene graph. Warnings are gathered from here on, so
  // those from loading the QML count too.
  void SetUp() override {
    qputenv("QT_QUICK_BACKEND", "software");
    mirel::test::offscreenApp();
    warnings_ = std::make_unique<mirel::test::QtWarnings>();
  }
  // The view goes before the model its bindings point at; the other way round they would be
  // evaluated against a destroyed object. The warnings are checked after both, so that closing
  // down is covered as well.
  void TearDown() override {
    view_.reset();
    window.reset();
    EXPECT_TRUE(warnings_->all().empty()) << warnings_->first();
    warnings_.reset();
  }
  void show() {
    window = makeWindow();
    view_ = std::make_unique<QQuickView>();
    shared::addImportPaths(*view_->engine());
    // Initial properties and import paths take effect when the source is loaded, so both are set
    // before setSource().
    view_->setInitialProperties({{"settings", QVariant::fromValue(window.get())}});
    view_->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Mirel/Settings/SettingsView.qml")));
    ASSERT_EQ(view_->status(), QQuickView::Ready);
    view_->show();
    window->selectTab("voiceProfiles");
    settle();
  }
  // One pass is not enough: queued work can post Qt events, and those can queue more work. Eight
  // rounds with a 10 ms wait give chains of them and short timers at least 80 ms.
  void settle() {
    for (int i = 0; i < 8; ++i) {
      queue->runPending();
      QCoreApplication::processEvents();
      QTest::qWait(10);
    }
  }
  QList<QQuickItem*> visibleNamed(const char* name) {
    QList<QQuickItem*> out;
    for (auto* item : itemsNamed(view_->contentItem(), name)) {
      // Items of hidden tabs and closed popups stay in the tree. isVisible() also takes hidden
      // parents into account, so these drop out.
      if (item->isVisible()) out << item;
    }
    return out;
  }
  // Gives null when nothing matches, with the failure already recorded; callers that go on to use
  // the item check for that first or rely on the item being there.
  QQuickItem* one(const char* name) {
    auto items = visibleNamed(name);
    EXPECT_EQ(items.size(), 1) << name;
    return items.value(0);
  }
  // Adds up four names: the profile section, then tips, recordings and statistics. An empty list
  // shows 1 and a filled one 4.
  int visibleSections() {
    int n = 0;
    for (auto* item : itemsNamed(view_->contentItem(), "voiceProfilesSection")) n += item->isVisible();
    for (const char* s : {"tipsSection", "recordingsSection", "statisticsSection"}) {
      for (auto* item : itemsNamed(view_->contentItem(), s)) n += item->isVisible();
    }
    return n;
  }
  // A copy of a grab for the reader, when MIREL_SCREENSHOT_DIR names a folder.
  void keep(const QImage& image, const char* name) {
    if (const char* folder = std::getenv("MIREL_SCREENSHOT_DIR")) image.save(QString::fromUtf8(folder) + "/" + name);
  }
  // Scene coordinates are used directly as pixels of the grab, which holds at a device pixel ratio
  // of 1.
  QColor centre(const QImage& image, QQuickItem* item) {
    const QPointF c = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    return image.pixelColor(c.toPoint());
  }

  std::unique_ptr<QQuickView> view_;
  std::unique_ptr<mirel::test::QtWarnings> warnings_;
};

TEST_F(VoicesViews, EmptyStateOnlyThenFourSectionsWithAPlainTextName) {
  show();
  EXPECT_EQ(visibleSections(), 1);
  EXPECT_NE(one("voicesEmptyState"), nullptr);
  EXPECT_TRUE(one("emptyAddVoiceProfile")->property("enabled").toBool());

  addProfile("<b>p</b>", sine(3.0));
  settle();
  EXPECT_EQ(visibleSections(), 4);
  EXPECT_TRUE(visibleNamed("voicesEmptyState").isEmpty());
  auto* name = one("profileName");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->property("text").toString(), "<b>p</b>");
  // The text property reads the same in any format, so the format is what proves that the tags are
  // shown and not interpreted.
  EXPECT_EQ(name->property("textFormat").toInt(), Qt::PlainText);
  EXPECT_EQ(one("totalProfiles")->property("text").toString(), "1");
  EXPECT_EQ(one("profileDuration")->property("text").toString(), "3.0s");
  EXPECT_EQ(one("playButton")->property("symbol").toString(), "play.fill");
  EXPECT_NE(one("trimButton"), nullptr);
  EXPECT_TRUE(visibleNamed("warning").isEmpty());
  keep(view_->grabWindow(), "voices-tab.png");

  store.setBool(common::keys::saveSessionAudio, false);
  store.setBool(common::keys::speakerDetectionEnabled, false);
  // Going to another tab and back has the view show the changed settings before the warnings are
  // counted.
  window->selectTab("general");
  settle();
  window->selectTab("voiceProfiles");
  settle();
  auto shown = visibleNamed("warning");
  ASSERT_EQ(shown.size(), 2);
  // Items come in tree order, so they are sorted by height on the screen to compare them in the
  // order a user reads them.
  std::sort(shown.begin(), shown.end(), [](QQuickItem* a, QQuickItem* b) { return a->mapToScene({0, 0}).y() < b->mapToScene({0, 0}).y(); });
  EXPECT_EQ(itemsNamed(shown[0], "captionText").value(0)->property("text").toString(),
            "\"Save Session Audio\" is currently disabled");
  EXPECT_EQ(itemsNamed(shown[1], "captionText").value(0)->property("text").toString(),
            "Speaker Detection is currently disabled");
}

TEST_F(VoicesViews, TheDeleteAlertAsksAndCancelDeletesNothing) {
  addProfile("Ann", sine(3.0));
  show();
  auto clickOn = [&](QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    // A click sent through the window at the item's centre also fails if something else covers the
    // button, which calling the model would not reveal.
    QTest::mouseClick(view_.get(), Qt::LeftButton, {},
                      item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    settle();
    QTest::qWait(300);  // the alert's transitions
    settle();
  };
  clickOn(one("deleteProfileButton"));
  EXPECT_EQ(one("alertMessage")->property("text").toString(),
            "Are you sure you want to delete the voice profile for \"Ann\"?");
  clickOn(one("alertCancel"));
  EXPECT_TRUE(visibleNamed("alertMessage").isEmpty()) << "closed";
  EXPECT_EQ(profiles->profiles().size(), 1u);
  EXPECT_FALSE(voices().hasProfileToDelete());
  clickOn(one("deleteProfileButton"));
  clickOn(one("alertConfirm"));
  EXPECT_TRUE(profiles->profiles().empty());
  EXPECT_NE(one("voicesEmptyState"), nullptr);
}

TEST_F(VoicesViews, WithoutAStoreAddIsDisabled) {
  // Set before show(), which builds the model.
  withStore = false;
  show();
  EXPECT_EQ(visibleSections(), 1);
  EXPECT_FALSE(one("emptyAddVoiceProfile")->property("enabled").toBool());
}

TEST_F(VoicesViews, AProfileWithoutSampleShowsOnlyDelete) {
  addProfile("Bo", std::nullopt);
  show();
  EXPECT_TRUE(visibleNamed("playButton").isEmpty());
  EXPECT_TRUE(visibleNamed("trimButton").isEmpty());
  EXPECT_NE(one("deleteProfileButton"), nullptr);
}

TEST_F(VoicesViews, TheMeterAtLevelPointEightLightsSixteenBars) {
  show();
  voices().openAddProfileSheet();
  settle();
  auto* sheet = voices().addProfileSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_NE(one("pressRecord"), nullptr);
  sheet->setProfileName("Ann");
  sheet->toggleRecording();
  // The level comes from the capture, so recording has to be running first. 0.8 x 20 lights
  // sixteen bars: fourteen green and two yellow.
  lastCapture().onAudioLevel(0.8f);
  settle();
  QTest::qWait(300);  // the popup's opening transition
  const QImage image = view_->grabWindow();
  auto bars = visibleNamed("meterBar");
  ASSERT_EQ(bars.size(), 20);
  // All twenty bars are in the row, lit or not; sorting by x makes the index below the bar's
  // place.
  std::sort(bars.begin(), bars.end(), [](QQuickItem* a, QQuickItem* b) { return a->x() < b->x(); });
  for (int i = 0; i < 20; ++i) {
    const QColor c = centre(image, bars[i]);
    if (i < 14) {
      EXPECT_TRUE(c.green() > 150 && c.red() < 120) << i << " " << c.name().toStdString();
    } else if (i < 16) {
      EXPECT_TRUE(c.red() > 200 && c.green() > 180 && c.blue() < 80) << i << " " << c.name().toStdString();
    } else {
      // Gray is recognised by its three channels lying within 20 of each other, which leaves its
      // brightness open.
      EXPECT_TRUE(std::abs(c.red() - c.green()) < 20 && std::abs(c.green() - c.blue()) < 20) << i << " grey "
                                                                                          << c.name().toStdString();
    }
    // Bar 15 is 50 high, and bar 16, the first unlit one, drops back to 20.
    EXPECT_DOUBLE_EQ(bars[i]->height(), i < 16 ? 20 + 2 * i : 20);
  }
  keep(image, "voices-add-sheet-meter.png");
  // The take is still running, so it is ended here before the view is torn down.
  sheet->cancel();
  settle();
}

TEST_F(VoicesViews, TheTrimmerDimsTheWaveformOutsideTheHandles) {
  // A loud tone makes tall bars, so there is waveform to sample in every part of the strip.
  const auto p = addProfile("Ann", sine(10.0, 0.9f));
  show();
  voices().openTrimmer(QString::fromStdString(p.id.toString()));
  settle();
  auto* trimmer = voices().trimmer();
  ASSERT_NE(trimmer, nullptr);
  trimmer->setSpan({0.3, 0.7});
  settle();
  QTest::qWait(300);
  const QImage image = view_->grabWindow();
  auto* wave = one("trimmerWaveform");
  ASSERT_NE(wave, nullptr);
  auto at = [&](double f) {
    return image.pixelColor(wave->mapToScene(QPointF(wave->width() * f, wave->height() / 2)).toPoint());
  };
  keep(image, "voices-trimmer.png");
  // Each point lies well inside its part: before the start at 0.3, between the handles, and after
  // the end at 0.7. Comparing them with one another avoids tying the test to exact colours.
  const QColor outside = at(0.15), inside = at(0.5), right = at(0.85);
  EXPECT_GT(inside.blue(), outside.blue() + 60) << inside.name().toStdString() << " " << outside.name().toStdString();
  EXPECT_GT(inside.blue(), right.blue() + 60);
  EXPECT_EQ(one("startTime")->property("text").toString(), "3.00s");
  EXPECT_EQ(one("endTime")->property("text").toString(), "7.00s");
  EXPECT_EQ(one("selectedTime")->property("text").toString(), "Selected: 4.00s");
  EXPECT_TRUE(one("trimSaveButton")->property("enabled").toBool());

  // A click on the waveform places the cursor; one within a handle's grab
  // margin belongs to the handle and moves nothing.
  auto clickAt = [&](double f) {
    QTest::mouseClick(view_.get(), Qt::LeftButton, {},
                      wave->mapToScene(QPointF(wave->width() * f, wave->height() / 2)).toPoint());
    settle();
  };
  clickAt(0.5);
  EXPECT_NEAR(trimmer->cursorPosition(), 0.5, 0.01);
  // Eight pixels right of the start handle. Had the waveform taken the click, the cursor would
  // have gone to just over 0.3 instead of staying at 0.5.
  clickAt(0.3 + 8 / wave->width());
  EXPECT_NEAR(trimmer->cursorPosition(), 0.5, 0.01) << "inside the start handle's margin";
  EXPECT_DOUBLE_EQ(trimmer->trimStart(), 0.3) << "a press without a move drags nothing";
  // Outside the selection but clear of the handle, the cursor still follows the click.
  clickAt(0.1);
  EXPECT_NEAR(trimmer->cursorPosition(), 0.1, 0.01);
  trimmer->cancel();
  settle();
}

TEST_F(VoicesViews, AnEmptySampleShowsNoAudioData) {
  const auto p = addProfile("Ann", std::nullopt);
  show();
  voices().openTrimmer(QString::fromStdString(p.id.toString()));
  settle();
  EXPECT_NE(one("noAudioData"), nullptr);
  EXPECT_FALSE(one("playSelectionButton")->property("enabled").toBool());
  EXPECT_FALSE(one("trimSaveButton")->property("enabled").toBool());
  // A missing sample is reported once, as no audio data, and not also as a selection that is too
  // short.
  EXPECT_TRUE(visibleNamed("minimumWarning").isEmpty());
  voices().trimmer()->cancel();
  settle();
}

}  // namespace
}  // namespace mirel::ui::settings::test
