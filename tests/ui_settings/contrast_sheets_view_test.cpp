// The settings window's sheets, alerts and second windows, offscreen in the
// dark and the light scheme: the add-voice-profile sheet empty and while it
// records, the trimmer, the delete and error alerts, the add-model sheet,
// the licence viewer, and a model row in each of its states. Each visible
// text and symbol stands 4.5:1 against the pixels drawn behind it.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "contrast_fixture.h"
#include "support/contrast.h"
#include "support/offscreen_quick.h"
#include "support/quick_items.h"
#include "ui/settings/add_custom_model_sheet_model.h"
#include "ui/settings/models_tab_model.h"
#include "ui/shared/qml_imports.h"
#include "ui/shared/theme.h"
#include "voices_fixture.h"

// Links the two QML modules into the test and then walks the settings window through its sheets,
// alerts and the licence viewer, measuring the contrast in each state. The main test keeps one
// window throughout: it opens a surface through the view model, confirms that a telling item is
// visible, checks the pixels, and closes the surface before the next. A second test shows a single
// model row by itself and changes its properties step by step. Both run in each colour scheme.
Q_IMPORT_QML_PLUGIN(Mirel_SharedPlugin)
Q_IMPORT_QML_PLUGIN(Mirel_SettingsPlugin)

namespace mirel::ui::settings::test {
namespace {

using mirel::test::itemsNamed;

// Joins the contrast checks to the voice profile fixture, whose window, profiles and captures the
// tests use. Checks look at the settings view unless another window is passed.
class SheetsContrast : public ContrastFixture<VoicesFixture> {
 protected:
  std::unique_ptr<SettingsViewModel>& shownWindow() override { return window; }
  void show() {
    showSettings();
    if (HasFatalFailure()) return;
    window->settingsOnAppear();
    window->selectTab("voiceProfiles");
    settle();
  }
  // Popups open and close with transitions: let them run out.
  void settle(int waits = 8) {
    for (int i = 0; i < waits; ++i) {
      queue->runPending();
      QCoreApplication::processEvents();
      QTest::qWait(10);
    }
  }
  // Returns the first visible match and passes over hidden items of the same name, so null means
  // that none is on screen.
  QQuickItem* shown(const char* name, QQuickWindow* in = nullptr) {
    for (auto* i : itemsNamed((in ? in : view_.get())->contentItem(), name))
      if (i->isVisible()) return i;
    return nullptr;
  }
  // Waits longer than settle() does by default, about 120 ms, because text still fading in would
  // be measured at a lower contrast than it ends with.
  void expectReadable(const std::string& what, QQuickWindow* in = nullptr, int waits = 12) {
    settle(waits);
    expectReadableNow(in ? *in : *view_, what);
  }
};

TEST_P(SheetsContrast, EverySheetAlertAndWindowIsReadable) {
  // One profile has a recording and the other has none, so the list is checked with both kinds of
  // row.
  const auto ann = addProfile("Ann", sine(10.0, 0.9f));
  addProfile("Bo", std::nullopt);
  ASSERT_NO_FATAL_FAILURE(show());
  ASSERT_NE(shown("deleteProfileButton"), nullptr);
  expectReadable("voice profiles");

  voices().openAddProfileSheet();
  settle();
  auto* sheet = voices().addProfileSheet();
  ASSERT_NE(sheet, nullptr);
  ASSERT_NE(shown("pressRecord"), nullptr);
  expectReadable("add profile sheet, Save disabled");
  sheet->setProfileName("Cy");
  sheet->toggleRecording();
  // The capture exists only once recording has started. Feeding it a level gives the meter
  // something to draw without a microphone.
  lastCapture().onAudioLevel(0.8f);
  ASSERT_NE(shown("levelMeter"), nullptr);
  expectReadable("add profile sheet recording");
  // Closed and settled before the next surface opens, so that two overlays are not measured on top
  // of each other.
  sheet->cancel();
  settle();

  voices().openTrimmer(QString::fromStdString(ann.id.toString()));
  settle();
  ASSERT_NE(voices().trimmer(), nullptr);
  voices().trimmer()->setSpan({0.3, 0.7});
  ASSERT_NE(shown("trimSaveButton"), nullptr);
  expectReadable("trimmer");
  voices().trimmer()->cancel();
  settle();

  voices().requestDelete(QString::fromStdString(ann.id.toString()));
  // The condition itself calls settle(1), which turns the queue and the events over between looks;
  // the alert could not appear otherwise.
  ASSERT_TRUE(waitFor([&] { settle(1); return shown("alertMessage") != nullptr; }));
  expectReadable("delete profile alert");
  voices().cancelDelete();
  settle();

  window->reportError("The profile could not be saved");
  QObject* error = view_->rootObject()->findChild<QObject*>("errorAlert");
  ASSERT_NE(error, nullptr);
  ASSERT_TRUE(error->property("visible").toBool());
  expectReadable("error alert");
  // Invokes the dialog's accept() to dismiss it, so the error does not cover the Models tab
  // checked next.
  QMetaObject::invokeMethod(error, "accept");
  settle();

  window->selectTab("models");
  QQuickItem* notices = shown("noticesDisclosure");
  ASSERT_NE(notices, nullptr);
  notices->setProperty("expanded", true);
  ASSERT_TRUE(waitFor([&] { settle(1); return shown("noticesText") != nullptr; }));
  expectReadable("models tab with the notices open");
  notices->setProperty("expanded", false);
  window->models()->openAddCustomModelSheet();
  settle();
  ASSERT_NE(shown("addModelButton"), nullptr);
  // The form is still empty, and this makes sure the disabled look of the button is what gets
  // measured.
  ASSERT_FALSE(shown("addModelButton")->isEnabled());
  expectReadable("add model sheet, Add disabled");
  // A local folder that is not a model: the sheet says why.
  auto* addSheet = window->models()->addCustomModelSheet();
  ASSERT_NE(addSheet, nullptr);
  // The local folder is taken to be the last source offered; the assertion on isLocalFolder()
  // stops the test if that order changes.
  addSheet->setModelSource(addSheet->modelSources().last());
  addSheet->setDisplayName("Local");
  addSheet->setLocalPath(QString::fromStdString(home.root().string()));
  ASSERT_TRUE(addSheet->isLocalFolder());
  // The folder exists but holds no model, so adding is refused with false and the sheet stays open
  // to show its reason.
  EXPECT_FALSE(addSheet->addCustomModel());
  ASSERT_TRUE(waitFor([&] { settle(1); return shown("sheetError") != nullptr; }));
  expectReadable("add model sheet, local folder refused");
  window->models()->closeAddCustomModelSheet();
  settle();

  window->models()->openModelLicenses();
  QQuickWindow* viewer = nullptr;
  ASSERT_TRUE(waitFor([&] {
    settle(1);
    // The viewer is a window of its own and not an item in the settings view, so it is searched
    // for by title among the application's windows.
    for (QWindow* w : QGuiApplication::topLevelWindows())
      if (w->title() == "Model Licenses & Notices" && w->isVisible()) viewer = qobject_cast<QQuickWindow*>(w);
    return viewer != nullptr;
  }));
  expectReadable("licence viewer", viewer);
  viewer->close();
  settle();
}

// A row of the Models tab in each state it can show, in one window.
TEST_P(SheetsContrast, AModelRowInEachStateIsReadable) {
  QQuickView view;
  shared::addImportPaths(*view.engine());
  // The row is shown without the settings page around it, so the view supplies the scheme's
  // background that the contrast is measured against.
  view.setColor(shared::ThemePalette::of(GetParam()).background);
  view.setResizeMode(QQuickView::SizeViewToRootObject);
  view.setInitialProperties({{"modelId", "base"}, {"name", "Whisper Base"}, {"description", "Fast, good for most"},
                             {"sizeHint", "142 MB"}, {"isDownloaded", false}, {"showsTrash", true},
                             {"width", 560}});
  view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Mirel/Settings/ModelRow.qml")));
  ASSERT_EQ(view.status(), QQuickView::Ready);
  view.show();
  QQuickItem* row = view.rootObject();
  // One step of the row: its label in failures, the properties to change, and the item that must
  // be visible once they are.
  struct State {
    const char* what;
    QVariantMap set;
    const char* control;
  };
  // Each entry lists only what changes and the row keeps the rest, so the order matters.
  // "downloaded" has to switch isDownloading off again, and the last state is still downloaded and
  // selected from the two before it.
  const State states[] = {
      {"not downloaded", {}, "downloadButton"},
      {"downloading", {{"isDownloading", true}, {"downloadProgress", 0.427}, {"progressText", "42%"}}, "downloadPercent"},
      {"downloaded", {{"isDownloading", false}, {"isDownloaded", true}}, "selectButton"},
      {"selected", {{"isSelected", true}}, "activeMark"},
      {"selected, not on disk", {{"isOnDisk", false}}, "notOnDiskNote"},
  };
  for (const auto& s : states) {
    for (auto it = s.set.begin(); it != s.set.end(); ++it) row->setProperty(it.key().toUtf8().constData(), it.value());
    settle(2);
    // value(0) yields null for an empty list, so a missing item fails the next assertion with the
    // state's label instead of reading past the end.
    QQuickItem* control = itemsNamed(row, s.control).value(0);
    ASSERT_TRUE(control && control->isVisible()) << s.what;
    expectReadable(s.what, &view, 2);
  }
}

// The parameter is true for the dark scheme, and the name generator makes failures end in "Dark"
// or "Light" instead of an index.
INSTANTIATE_TEST_SUITE_P(Schemes, SheetsContrast, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace mirel::ui::settings::test
