// The settings window's QML offscreen: every tab loads without a warning at
// 620 x 560, the sections follow the settings, and the controls write them.
#include <QClipboard>
#include <QGuiApplication>
#include <gtest/gtest.h>

#include <mutex>

#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <functional>

#include "settings_fixture.h"
#include "support/offscreen_quick.h"
#include "support/quick_items.h"
#include "ui/settings/audio_tab_view_model.h"
#include "ui/settings/general_tab_view_model.h"
#include "ui/shared/qml_imports.h"
#include "ui/shared/theme.h"

// Statically linked QML plugins have to be named somewhere in the program, or the linker may leave
// them out and the QML imports fail at run time. The macros declare global symbols, so they stand
// outside the namespaces.
Q_IMPORT_QML_PLUGIN(Mirel_SharedPlugin)
Q_IMPORT_QML_PLUGIN(Mirel_SettingsPlugin)

namespace mirel::ui::settings::test {
namespace {

using mirel::test::itemsNamed;

// Drives the real QML page over the fixture's services. A test first sets the store and probes,
// then calls show(), then finds items by object name and clicks them. Any Qt warning between
// SetUp() and the end of TearDown() fails the test, even if its own checks pass.
class SettingsViews : public SettingsFixture {
 protected:
  void SetUp() override {
    // Grabs read back what the software renderer drew.
    qputenv("QT_QUICK_BACKEND", "software");
    // The environment above is set first because Qt Quick reads the backend when it starts its
    // scene graph. The application must exist before a view is made.
    mirel::test::offscreenApp();
    warnings_ = std::make_unique<mirel::test::QtWarnings>();
  }
  void TearDown() override {
    // The view goes first: its QML bindings hold a plain pointer to the window's view model and
    // would otherwise read a destroyed object. Warnings are checked last, so those raised while
    // closing count as well.
    view_.reset();
    window_.reset();
    EXPECT_TRUE(warnings_->all().empty()) << warnings_->first();
    warnings_.reset();
  }
  // Makes the view model and the view, and returns the root item. Settings and probes that should
  // apply from the start must be in place before the call. It waits only for the accessibility
  // probe; a test interested in the screen recording answer waits for it itself.
  QQuickItem* show() {
    window_ = makeWindow();
    view_ = std::make_unique<QQuickView>();
    // Import paths and initial properties both have to be set before the source: setSource()
    // resolves the imports and creates the root item, whose bindings read `settings` at once.
    shared::addImportPaths(*view_->engine());
    view_->setInitialProperties({{"settings", QVariant::fromValue(window_.get())}});
    view_->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Mirel/Settings/SettingsView.qml")));
    EXPECT_EQ(view_->status(), QQuickView::Ready);
    view_->show();
    window_->settingsOnAppear();
    waitFor([&] { return window_->hasAccessibilityPermission(); });
    QCoreApplication::processEvents();
    return view_->rootObject();
  }
  // Expects exactly one item with this name under the root. Otherwise it records a failure and
  // gives null for none, or the first of several.
  QQuickItem* one(const char* name) {
    auto items = itemsNamed(view_->rootObject(), name);
    EXPECT_EQ(items.size(), 1) << name;
    return items.empty() ? nullptr : items.front();
  }
  // Visible sections of a page, by title, in their order.
  std::vector<std::string> sections(const char* page) {
    std::vector<std::string> titles;
    // Walks depth first, so titles come in child order. isVisible() is false below a hidden
    // parent, so a page whose tab is not selected lists nothing.
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (item->property("formSection").toBool() && item->isVisible()) {
        titles.push_back(item->property("title").toString().toStdString());
      }
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(one(page));
    return titles;
  }
  // Clicks the item's centre unless a point is given in the item's own coordinates; (0, 0) counts
  // as not given. The position is mapped to the scene only after scrolling, because scrolling
  // moves the item.
  void click(QQuickItem* item, QPointF at = {}) {
    scrollTo(item);
    const QPointF local = at.isNull() ? QPointF(item->width() / 2, item->height() / 2) : at;
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, item->mapToScene(local).toPoint());
    QCoreApplication::processEvents();
  }
  // Scrolls the page until the item is inside the window (layouts settle
  // when the window polishes, so the sizes may still change at first).
  void scrollTo(QQuickItem* item) {
    // Finds the nearest enclosing Flickable. An item outside any, such as a tab button, does not
    // scroll and is left where it is.
    QQuickItem* flickable = item->parentItem();
    while (flickable && !flickable->inherits("QQuickFlickable")) flickable = flickable->parentItem();
    if (!flickable) return;
    // Up to 50 rounds of at least 20 ms each. Every round measures again, because a layout that
    // settles late moves the item. If it never comes into view the function simply returns, and
    // the checks after the click show it.
    for (int attempt = 0; attempt < 50; ++attempt) {
      QTest::qWait(10);
      QQuickItem* content = flickable->property("contentItem").value<QQuickItem*>();
      const qreal y = item->mapToItem(content, QPointF(0, 0)).y();
      const qreal maxY = std::max<qreal>(0, flickable->property("contentHeight").toReal() - flickable->height());
      // Aims to bring the item's top to the middle, within the scroll range. With a height of 400
      // and content of 900 the range is 0 to 500: an item at 700 scrolls to 500, one at 100 stays
      // at 0.
      flickable->setProperty("contentY", std::clamp<qreal>(y - flickable->height() / 2, 0, maxY));
      QTest::qWait(10);
      const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
      if (at.y() > 0 && at.y() < view_->height()) return;
    }
  }
  // Pending events run first, so property changes made just before are part of the picture.
  QImage grab() {
    QCoreApplication::processEvents();
    return view_->grabWindow();
  }

  // Declared before the view, so that even without TearDown() the view would be destroyed first.
  std::unique_ptr<SettingsViewModel> window_;
  std::unique_ptr<QQuickView> view_;
  std::unique_ptr<mirel::test::QtWarnings> warnings_;
};

TEST_F(SettingsViews, EveryTabLoadsAndGrabsAt620By560) {
  QQuickItem* root = show();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->width(), 620);
  EXPECT_EQ(root->height(), 560);
  // Takes the list from the view model, so a tab added there is tested too; it needs items named
  // tab_ and page_ followed by its tag.
  for (const auto& tab : SettingsViewModel::allTabs()) {
    click(one((std::string("tab_") + tab.tag).c_str()));
    EXPECT_EQ(window_->selectedTab(), tab.tag);
    EXPECT_TRUE(one((std::string("page_") + tab.tag).c_str())->isVisible()) << tab.tag;
    // Rendering each page also brings out warnings that appear only when it is drawn, which
    // TearDown() then reports.
    const QImage image = grab();
    EXPECT_EQ(image.size(), QSize(620, 560)) << tab.tag;
    // Images are kept only when the variable names a folder; a normal run writes no files.
    if (const char* keep = std::getenv("MIREL_SCREENSHOT_DIR")) {
      image.save(QString::fromUtf8(keep) + "/settings-" + tab.tag + ".png");
    }
  }
}

TEST_F(SettingsViews, TheGeneralTabsSectionsFollowTheSelectedModel) {
  store.setString(common::keys::selectedModel, "base");
  show();
  EXPECT_EQ(sections("page_general"), (std::vector<std::string>{"Recording Hotkey", "Dictate and Insert",
                                                                "Transcription Language", "Recording Overlay"}));
  // Changed while the page is open: the section must appear in its place before Recording Overlay,
  // without reopening the window.
  store.setString(common::keys::selectedModel, "voxtral");
  QCoreApplication::processEvents();
  EXPECT_TRUE(window_->general()->showsVoxtralSection());
  EXPECT_TRUE(one("voxtralSection")->property("visible").toBool());
  EXPECT_EQ(sections("page_general"),
            (std::vector<std::string>{"Recording Hotkey", "Dictate and Insert", "Transcription Language",
                                      "Voxtral Transcription", "Recording Overlay"}));
  EXPECT_EQ(one("recordingHotkey")->property("text").toString(), "Ctrl+Alt+Space");
  EXPECT_EQ(one("dictateHotkey")->property("text").toString(), "Super+Alt+Space");
  // The package manager updates this build: no updater control is shown.
  EXPECT_FALSE(one("checkForUpdatesButton")->isVisible());
  EXPECT_FALSE(one("automaticUpdatesSwitch")->isVisible());
}

TEST_F(SettingsViews, TheDictationSwitchShowsTheAccentWhileOnAndWritesOff) {
  show();
  QQuickItem* dictate = one("dictateSwitch");
  // value(0) gives null for an empty list, which the assertion below turns into a plain failure.
  QQuickItem* track = itemsNamed(dictate, "knobTrack").value(0);
  ASSERT_NE(track, nullptr);
  EXPECT_TRUE(one("dictateHotkeyRow")->isVisible());
  const QColor accent = shared::Theme().accent();
  // Grabs the window anew on each call, so a colour read after a click shows the state after it.
  auto pixel = [&](qreal x) {
    return QColor(grab().pixel(track->mapToScene(QPointF(x, track->height() / 2)).toPoint()));
  };
  // Eight pixels from the left edge lies on the track itself, since the knob rests at the right
  // while the switch is on.
  EXPECT_EQ(pixel(8), accent);
  click(track);
  EXPECT_FALSE(store.boolean(common::keys::dictateEnabled));
  EXPECT_NE(pixel(8), accent);
  // Off moves the knob to the left, so the right end is sampled as well: neither end may keep the
  // accent.
  EXPECT_NE(pixel(track->width() - 8), accent);
  EXPECT_FALSE(one("dictateHotkeyRow")->isVisible());
  // The accessibility row goes together with the hot key row while dictation is off.
  EXPECT_FALSE(one("accessibilityRow")->isVisible());
  // The switch still follows the setting when it changes elsewhere.
  store.setBool(common::keys::dictateEnabled, true);
  QCoreApplication::processEvents();
  EXPECT_TRUE(dictate->property("checked").toBool());
}

// Where no hot key can work the chords give way to the commands to bind,
// each with a Copy button that puts it on the clipboard.
TEST_F(SettingsViews, WithoutAWorkingHotKeyTheGeneralTabOffersTheCommandsToCopy) {
  // Set before show(), which makes the window with it.
  showsActionCommands = [] { return true; };
  show();
  EXPECT_FALSE(one("dictateHotkeyRow")->isVisible());
  EXPECT_TRUE(one("recordingCommandRow")->isVisible());
  EXPECT_TRUE(one("dictationCommandRow")->isVisible());
  click(one("copyRecordingCommand"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard), "mirel --toggle-recording");
  // The second copy has to replace the first; a button that did nothing would leave the recording
  // command on the clipboard.
  click(one("copyDictationCommand"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard), "mirel --toggle-dictation");
  // Dictation off: its command goes with its switch.
  store.setBool(common::keys::dictateEnabled, false);
  QCoreApplication::processEvents();
  EXPECT_FALSE(one("dictationCommandRow")->isVisible());
  EXPECT_TRUE(one("recordingCommandRow")->isVisible());
}

TEST_F(SettingsViews, StealthModeGreysTheOverlayPickerWhichKeepsItsMode) {
  store.setString(common::keys::overlayMode, "transcription");
  show();
  QQuickItem* picker = one("overlayPicker");
  EXPECT_TRUE(picker->isEnabled());
  click(one("stealthSwitch"));
  // The click writes the setting, and the picker's enabled state follows from it.
  EXPECT_TRUE(store.boolean(common::keys::stealthModeEnabled));
  EXPECT_FALSE(picker->isEnabled());
  // The chosen mode stays highlighted although the picker is disabled, and the store keeps it too.
  EXPECT_TRUE(one("overlayMode_transcription")->property("highlighted").toBool());
  EXPECT_EQ(store.string(common::keys::overlayMode), "transcription");
}

TEST_F(SettingsViews, TheLanguagePickerWritesItsPickAndAnUnknownCodeStays) {
  store.setString(common::keys::selectedLanguage, "xx");
  show();
  QQuickItem* combo = one("languagePicker");
  ASSERT_NE(combo, nullptr);
  // No entry matches "xx", so nothing is selected. Opening the page must not replace the unknown
  // code with the first entry, which the store check below confirms.
  EXPECT_EQ(combo->property("currentIndex").toInt(), -1);
  EXPECT_EQ(store.string(common::keys::selectedLanguage), "xx");
  EXPECT_EQ(combo->property("count").toInt(), 101) << "Auto-detect and 100 languages";
  // Looks the code up by value and returns the text at that index. An unknown code gives index -1
  // and an empty text, so a missing language fails the comparison.
  auto nameOf = [&](const char* code) {
    int index = -1;
    QString text;
    QMetaObject::invokeMethod(combo, "indexOfValue", Q_RETURN_ARG(int, index), Q_ARG(QVariant, QString(code)));
    QMetaObject::invokeMethod(combo, "textAt", Q_RETURN_ARG(QString, text), Q_ARG(int, index));
    return text.toStdString();
  };
  EXPECT_EQ(nameOf("auto"), "Auto-detect");
  EXPECT_EQ(nameOf("de"), "German");
  EXPECT_EQ(nameOf("ca"), "Catalan");
  EXPECT_EQ(nameOf("zh"), "Chinese");
  EXPECT_EQ(nameOf("ht"), "Haitian Creole");
  int german = -1;
  QMetaObject::invokeMethod(combo, "indexOfValue", Q_RETURN_ARG(int, german), Q_ARG(QVariant, QString("de")));
  ASSERT_GT(german, 1);
  // Emits the signal a user's pick would send, without opening the popup. The signal alone does
  // not move the selection, so "German" appearing below shows that the combo follows the stored
  // code.
  QMetaObject::invokeMethod(combo, "activated", Q_ARG(int, german));
  EXPECT_EQ(store.string(common::keys::selectedLanguage), "de");
  EXPECT_EQ(combo->property("currentText").toString(), "German");
}

TEST_F(SettingsViews, TheAudioTabShowsTuningOnlyWithSpeakerDetection) {
  store.setBool(common::keys::speakerDetectionEnabled, false);
  window_ = nullptr;
  show();
  click(one("tab_audio"));
  EXPECT_EQ(sections("page_audio").size(), 6u);
  EXPECT_FALSE(one("modelNotes")->isVisible());
  click(one("speakerDetectionSwitch"));
  // Detection adds two sections, Diarization Tuning and Speaker Count, between its own section and
  // Permissions, which takes the six to eight.
  EXPECT_EQ(sections("page_audio"),
            (std::vector<std::string>{"Default Audio Source", "Large Room Mode", "Noise Gate", "Speaker Detection",
                                      "Diarization Tuning", "Speaker Count", "Permissions", "Audio Storage"}));
  EXPECT_TRUE(one("modelNotes")->isVisible());
  // The click started a preparation on the pool; waiting here lets it begin before the test goes
  // on.
  ASSERT_TRUE(waitFor([&] { return diarization->callCount() == 1; }));
  click(one("resetDiarizationButton"));
  EXPECT_EQ(one("clusteringThresholdRow")->property("valueLabel").toString(), "0.60");
  EXPECT_EQ(one("minSegmentDurationRow")->property("valueLabel").toString(), "1.0s");
  EXPECT_EQ(one("minSpeakers")->property("currentText").toString(), "Auto");
  EXPECT_EQ(one("maxSpeakers")->property("currentText").toString(), "Auto");
  // Silence detection off hides its sliders and filter, not the help.
  click(one("silenceGateSwitch"));
  EXPECT_FALSE(one("silenceThresholdRow")->isVisible());
  EXPECT_FALSE(one("hallucinationFilterSwitch")->isVisible());
  // Its lock is an image: no character the desktop's fonts may lack (an
  // emoji outside the basic plane shows as a missing-glyph box).
  ASSERT_TRUE(one("lockNote")->isVisible());
  const QString note = itemsNamed(one("lockNote"), "captionText").value(0)->property("text").toString();
  EXPECT_EQ(note, "Audio files are stored locally and never leave this computer");
  // QString stores a character outside the basic plane as two surrogates, so finding none means
  // each character is within it.
  EXPECT_TRUE(std::none_of(note.begin(), note.end(), [](QChar c) { return c.isSurrogate(); }));
  click(one("saveAudioSwitch"));
  // The note speaks of stored files, so it disappears once saving is switched off.
  EXPECT_FALSE(one("lockNote")->isVisible());
}

TEST_F(SettingsViews, TheSourceRadioFollowsTheManagerAndWritesIt) {
  show();
  click(one("tab_audio"));
  click(one("source_systemAudio"));
  // The click has to reach the manager, not just change the look of the button.
  EXPECT_EQ(sources->selectedSource(), session::AudioSource::systemAudio);
  EXPECT_TRUE(one("source_systemAudio")->property("checked").toBool());
  sources->setSelectedSource(session::AudioSource::microphone);  // elsewhere
  QCoreApplication::processEvents();
  EXPECT_TRUE(one("source_microphone")->property("checked").toBool());
  // Choosing one source must also clear the button that was checked before, even when the change
  // comes from outside the page.
  EXPECT_FALSE(one("source_systemAudio")->property("checked").toBool());
}

TEST_F(SettingsViews, PermissionRowsShowGrantedOrTheReason) {
  screenRecordingProbe = [] { return std::optional<std::string>("Connection refused"); };
  show();
  click(one("tab_audio"));
  // show() does not wait for this probe, so its reason may still be on the way.
  ASSERT_TRUE(waitFor([&] { return !window_->screenRecordingStatus().isEmpty(); }));
  QCoreApplication::processEvents();
  QQuickItem* row = one("screenRecordingRow");
  EXPECT_EQ(itemsNamed(row, "permissionStatus").value(0)->property("text").toString(), "Connection refused");
  // Named for what is checked here, not for another system's privacy panes.
  EXPECT_EQ(row->property("title").toString(), "Sound Server and Monitor Source");
  click(one("tab_general"));
  EXPECT_EQ(one("accessibilityRow")->property("title").toString(), "Keyboard Input (XTEST)");
  EXPECT_EQ(itemsNamed(one("accessibilityRow"), "permissionStatus").value(0)->property("text").toString(),
            QString::fromUtf8("\u2714 Granted"));
}

// The row follows the sound server while it shows: a sink that goes away
// is seen without reopening the window, and so is one that comes back.
TEST_F(SettingsViews, ThePermissionRowFollowsTheSoundServerLive) {
  // What the sound server says; the probe reads it on the pool.
  struct Answer {
    // The test writes the reason while a pool thread may be reading it, so both sides take the
    // lock.
    std::mutex mutex;
    std::optional<std::string> reason;
    void set(std::optional<std::string> r) {
      std::lock_guard lock(mutex);
      reason = std::move(r);
    }
  };
  // Shared with the probe, which the fixture keeps: a check started by the timer can still run
  // after this test's locals are gone.
  auto answer = std::make_shared<Answer>();
  screenRecordingProbe = [answer] {
    std::lock_guard lock(answer->mutex);
    return answer->reason;
  };
  show();
  click(one("tab_audio"));
  QQuickItem* status = itemsNamed(one("screenRecordingRow"), "permissionStatus").value(0);
  const QString granted = QString::fromUtf8("\u2714 Granted");
  // The row's timer runs on Qt's event loop.
  const auto shows = [&](const QString& text) {
    // waitFor() runs the main queue only. The Qt events are processed inside the condition, or the
    // timer would never fire and no new probe would start.
    return waitFor([&] {
      QCoreApplication::processEvents();
      return status->property("text").toString() == text;
    });
  };
  ASSERT_TRUE(shows(granted));
  // Nobody asks for a refresh from here on; the change can be noticed only by the row's own
  // repeated check.
  answer->set("The sound server has no output device to record from");
  EXPECT_TRUE(shows("The sound server has no output device to record from"));
  answer->set(std::nullopt);
  EXPECT_TRUE(shows(granted));
}

TEST_F(SettingsViews, TheErrorAlertShowsItsTextAsPlainTextAndOnlyWithText) {
  QQuickItem* root = show();
  // A dialog is a QObject but not necessarily an item in the visual tree, so it is looked up among
  // the root's children and not with one().
  QObject* alert = root->findChild<QObject*>("errorAlert");
  ASSERT_NE(alert, nullptr);
  window_->setShowError(true);
  QCoreApplication::processEvents();
  // The flag is set but there is no message yet, so the dialog must stay closed.
  EXPECT_FALSE(alert->property("visible").toBool());
  window_->setShowError(false);
  window_->reportError("<b>Failed</b> & done");
  QCoreApplication::processEvents();
  EXPECT_TRUE(alert->property("visible").toBool());
  QObject* text = root->findChild<QObject*>("errorText");
  ASSERT_NE(text, nullptr);
  // Plain text keeps the tags and the ampersand as typed. Read as markup, the same message would
  // lose its tags and show a bold word.
  EXPECT_EQ(text->property("text").toString(), "<b>Failed</b> & done");
  EXPECT_EQ(text->property("textFormat").toInt(), Qt::PlainText);
  // Accepting must clear the flag in the view model too; otherwise it would still ask for the
  // alert after the user closed it.
  QMetaObject::invokeMethod(alert, "accept");
  QCoreApplication::processEvents();
  EXPECT_FALSE(window_->showError());
}

}  // namespace
}  // namespace mirel::ui::settings::test
