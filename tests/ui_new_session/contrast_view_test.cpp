// The new-session sheet in each of its states, offscreen in the dark and
// the light scheme: text mode empty (Create disabled) and filled with its
// hints and instructions open, audio mode with its drop zone, a chosen
// model, a file's card, the unsupported-file alert, and AI switched off.
// Each visible text and symbol stands 4.5:1 against the pixels behind it.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <chrono>
#include <thread>

#include "../ui_popover/menu_bar_view.h"
#include "../ui_popover/popover_fixture.h"
#include "sheet_fixture.h"
#include "support/contrast.h"
#include "support/offscreen_quick.h"
#include "support/quick_items.h"
#include "ui/popover/new_session/new_session_sheet_model.h"
#include "ui/shared/qml_imports.h"
#include "ui/shared/theme.h"

// The QML modules are linked statically, and nothing in C++ refers to their plugins. These lines
// make that reference, so that the linker keeps them and the view's QML imports resolve at run
// time.
Q_IMPORT_QML_PLUGIN(Mirel_SharedPlugin)
Q_IMPORT_QML_PLUGIN(Mirel_PopoverPlugin)

namespace mirel::ui::popover {
namespace {

namespace fs = std::filesystem;

// The parameter is the scheme, true for dark. The sheet is driven partly by clicks and partly
// through its model, and expectReadable() measures the picture after each change.
class SheetContrast : public testing::TestWithParam<bool> {
 protected:
  // The chooser, drop folder and settings are in place before build(), so that the model starts
  // out with them. The view comes last because its QML needs a finished model.
  void SetUp() override {
    test::offscreenApp();
    shared::Appearance::shared().setDark(GetParam());
    f.catalogue.rows = {{"base", "Whisper Base"}};
    f.configure = [this](MenuBarViewModel::Dependencies& d) {
      d.newSession.chooser = &chooser_;
      d.newSession.dropFolder = home_.cacheHome() / "Mirel" / "AudioDrops";
      d.actions.setContentHeight = [this](int h) {
        // The height callback may run while no view exists yet, hence the check. The view never
        // gets lower than 500: a reported 320 gives 500, a reported 640 gives 640.
        if (view_) view_->resize(500, std::max(500, h));
      };
    };
    f.settings->setBool("llmEnabled", true);
    f.build();
    ASSERT_NO_FATAL_FAILURE(test::showMenuBarView(view_, f.model.get(), 500, 500));
    settle();
  }
  void TearDown() override {
    // The view goes before the model, since its QML items still point at the model. The appearance
    // is shared by the whole process, so it is put back to dark for whatever test runs next.
    view_.reset();
    f.model.reset();
    shared::Appearance::shared().setDark(true);
  }
  // Queued work can post Qt events and Qt events can queue more work, so the two take turns. Six
  // rounds bound the wait; anything that may take longer is awaited with spinEventsUntil() on a
  // condition.
  void settle() {
    for (int i = 0; i < 6; ++i) {
      f.queue.runPending();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
  }
  void openSheet() {
    f.model->browser()->setShowNewSessionSheet(true);
    ASSERT_TRUE(test::spinEventsUntil([&] { return sheetModel() != nullptr; }));
    // Until the sheet has come in.
    QObject* popup = view_->rootObject()->findChild<QObject*>("newSessionPopup");
    ASSERT_TRUE(popup);
    // A Qt Quick popup sets "opened" only once its enter transition has ended, whereas "visible"
    // is true from the start. Measuring earlier could catch half-faded text and report a contrast
    // the finished sheet does not have.
    ASSERT_TRUE(test::spinEventsUntil([&] { return popup->property("opened").toBool(); }));
    settle();
  }
  // Waits for the sheet's item to leave the tree, not just for the flag. Otherwise the next
  // openSheet() could find the old sheet and take its model for the new one.
  void closeSheet() {
    f.model->browser()->setShowNewSessionSheet(false);
    ASSERT_TRUE(test::spinEventsUntil([&] { return sheetModel() == nullptr; }));
    settle();
  }
  // Looked up afresh on each call, and null while no sheet exists. Do not keep the pointer across
  // closeSheet().
  NewSessionSheetModel* sheetModel() {
    auto sheets = test::itemsNamed(view_->contentItem(), "newSessionSheet");
    if (sheets.isEmpty()) return nullptr;
    return qvariant_cast<NewSessionSheetModel*>(sheets[0]->property("model"));
  }
  // Skips items that carry the name but are hidden, whether themselves or through a parent. Null
  // means that none can be seen.
  QQuickItem* shown(const char* name) {
    for (auto* i : test::itemsNamed(view_->contentItem(), name))
      if (i->isVisible()) return i;
    return nullptr;
  }
  void click(const char* name) {
    QQuickItem* i = shown(name);
    ASSERT_NE(i, nullptr) << name;
    // The item's centre is mapped to scene coordinates, which are the window's: an unscaled item
    // of 100 by 40 at (20, 60) is clicked at (70, 80).
    QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier,
                      i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint());
    settle();
  }
  // A popup is a QObject but not a QQuickItem, so it is searched for among the sheet's object
  // children instead of with itemsNamed().
  bool popupOpen(const char* name) {
    for (auto* sheet : test::itemsNamed(view_->contentItem(), "newSessionSheet"))
      for (auto* o : sheet->findChildren<QObject*>(name))
        if (o->property("opened").toBool()) return true;
    return false;
  }
  void expectReadable(const std::string& what) {
    settle();
    const auto report = test::checkContrast(*view_);
    // A check that found no text at all would also have no failures, so the count has to be above
    // zero for the next line to mean anything.
    EXPECT_GT(report.checked, 0) << what;
    EXPECT_TRUE(report.failures.empty()) << what << (GetParam() ? " (dark)" : " (light)") << report.describe();
  }

  // Declared first, so the isolated home exists before the fixture is constructed and outlives it.
  test::IsolatedHome home_;
  test::PopoverFixture f;
  test::FakeChooser chooser_;
  std::unique_ptr<QQuickView> view_;
};

TEST_P(SheetContrast, EveryStateOfTheSheetIsReadable) {
  openSheet();
  ASSERT_FALSE(shown("createButton")->isEnabled());
  expectReadable("text mode, empty, Create disabled");
  sheetModel()->setContent("three little words");
  shown("summaryInstructionsGroup")->setProperty("expanded", true);
  ASSERT_NE(shown("wordHint"), nullptr);
  ASSERT_TRUE(shown("createButton")->isEnabled());
  expectReadable("text mode with hints and instructions open");

  click("audioModeButton");
  ASSERT_NE(shown("dropZone"), nullptr);
  expectReadable("audio mode, no model");
  sheetModel()->setSelectedModelId("base");
  expectReadable("audio mode with a model");

  const fs::path wav = home_.root() / "call.wav";
  test::writeToneWav(wav, 440, 1.0);
  // The answer must be ready before the click, because the drop zone asks the chooser for a file.
  chooser_.next = wav;
  click("dropZone");
  // Loading needs the fixture's queue to run, so the condition itself pumps it. The loading flag
  // alone is not enough: the card must also be visible before it is measured.
  ASSERT_TRUE(test::spinEventsUntil([&] {
    f.queue.runPending();
    return !sheetModel()->isLoadingAudioInfo() && shown("fileName");
  }));
  expectReadable("file card");
  // Switched while open, and back.
  shared::Appearance::shared().setDark(!GetParam());
  expectReadable("file card, scheme switched");
  shared::Appearance::shared().setDark(GetParam());

  const fs::path ogg = home_.root() / "call.ogg";
  test::writeFile(ogg, "OggS");
  sheetModel()->handleDrop({QUrl::fromLocalFile(QString::fromStdString(ogg.string()))});
  ASSERT_TRUE(test::spinEventsUntil([&] { return popupOpen("errorAlert"); }));
  expectReadable("unsupported file alert");
  click("errorOkButton");
  ASSERT_TRUE(test::spinEventsUntil([&] { return !popupOpen("errorAlert"); }));
  closeSheet();

  // Switched while the sheet is closed, so the sheet opened next starts with AI off.
  f.settings->setBool("llmEnabled", false);
  openSheet();
  ASSERT_NE(shown("aiDisabledNotice"), nullptr);
  expectReadable("AI off notice");
}

INSTANTIATE_TEST_SUITE_P(Schemes, SheetContrast, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace mirel::ui::popover
