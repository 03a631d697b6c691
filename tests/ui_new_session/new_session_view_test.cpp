// The new-session sheet's QML on the offscreen platform inside the real
// popover view, read from the items a user sees: both modes, the drop
// highlight under a hovering drag, the file card and the alert. Any Qt or
// QML warning fails the test.
#include <gtest/gtest.h>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <chrono>
#include <thread>

#include "../ui_popover/menu_bar_view.h"
#include "../ui_popover/popover_fixture.h"
#include "sheet_fixture.h"
#include "support/offscreen_quick.h"
#include "support/quick_items.h"
#include "ui/popover/new_session/new_session_sheet_model.h"
#include "ui/shared/qml_imports.h"
#include "ui/shared/theme.h"

// The QML modules are linked as static plugins. Without these references the linker could leave
// them out, and the view would not find their types.
Q_IMPORT_QML_PLUGIN(Mirel_SharedPlugin)
Q_IMPORT_QML_PLUGIN(Mirel_PopoverPlugin)

namespace mirel::ui::popover {
namespace {

namespace fs = std::filesystem;

// Compares red, green and blue one by one and ignores alpha. With the default tolerance, 100 and
// 124 still match while 100 and 125 do not, which leaves room for blending at a drawn edge.
bool near(const QColor& a, const QColor& b, int tolerance = 24) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// Runs the sheet in a real view over a model whose main queue is turned by hand: nothing posted to
// it happens until settle() or pumpUntil() runs it. Tests reach the sheet through the item tree,
// by object name.
class SheetView : public testing::Test {
 protected:
  // The warning collector starts before the model and the view exist, so messages from building
  // them count as well. The configure hook must be set before f.build(). Its resize callback
  // checks view_, because the model is built before there is a view to resize.
  void SetUp() override {
    test::offscreenApp();
    warnings_ = std::make_unique<test::QtWarnings>();
    f.configure = [this](MenuBarViewModel::Dependencies& d) {
      d.newSession.chooser = &chooser_;
      d.newSession.dropFolder = home_.cacheHome() / "Mirel" / "AudioDrops";
      d.actions.setContentHeight = [this](int h) {
        if (view_) view_->resize(500, std::max(500, h));
      };
    };
    f.settings->setBool("llmEnabled", true);
    f.build();
    ASSERT_NO_FATAL_FAILURE(test::showMenuBarView(view_, f.model.get(), 500, 500));
    settle();
  }
  // The view goes first, as its QML still reads from the model. The warnings are looked at last,
  // so that those raised while the view and the model are torn down also fail the test.
  void TearDown() override {
    view_.reset();
    f.model.reset();
    EXPECT_TRUE(warnings_->all().empty()) << warnings_->first();
    warnings_.reset();
  }
  // Queued work can raise events and events can queue new work, so one turn may not be enough;
  // three are made. Work still on the pool is not waited for, which is what pumpUntil() is for.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      f.queue.runPending();
      QCoreApplication::processEvents();
    }
  }
  // Pool work posts to the manual queue: run it until `done`.
  bool pumpUntil(const std::function<bool()>& done) {
    return test::spinEventsUntil([&] {
      f.queue.runPending();
      return done();
    });
  }
  void openSheet() {
    f.model->browser()->setShowNewSessionSheet(true);
    // The sheet item appears some time after the flag is set, so the event loop runs until it can
    // be found.
    ASSERT_TRUE(test::spinEventsUntil([&] { return sheetModel() != nullptr; }));
    settle();
  }
  // Looked up afresh on each call, never stored. A null result means that no sheet is on screen,
  // which the Cancel test uses to see it close.
  NewSessionSheetModel* sheetModel() {
    auto sheets = test::itemsNamed(view_->contentItem(), "newSessionSheet");
    if (sheets.isEmpty()) return nullptr;
    return qvariant_cast<NewSessionSheetModel*>(sheets[0]->property("model"));
  }
  QList<QQuickItem*> shown(const char* name) {
    QList<QQuickItem*> out;
    // Hidden items stay in the tree, so finding one by name is not enough. isVisible() is also
    // false when a parent is hidden, which covers whole sections.
    for (auto* i : test::itemsNamed(view_->contentItem(), name))
      if (i->isVisible()) out.push_back(i);
    return out;
  }
  // A missing item fails the test and gives null, so callers that go on must allow for it, as
  // text() does. With several matches the test fails too, but the first one is returned.
  QQuickItem* one(const char* name) {
    auto found = shown(name);
    EXPECT_EQ(found.size(), 1) << name;
    return found.isEmpty() ? nullptr : found[0];
  }
  QString text(const char* name) {
    auto* i = one(name);
    return i ? i->property("text").toString() : QString();
  }
  QPointF centre(QQuickItem* i) { return i->mapToScene(QPointF(i->width() / 2, i->height() / 2)); }
  // Sends a real mouse click at the item's centre, so the click reaches whatever lies on top
  // there, as it would for a user.
  void click(QQuickItem* i) {
    QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, centre(i).toPoint());
    settle();
  }
  // Writes a picture only when MIREL_SCREENSHOT_DIR is set; otherwise it does nothing.
  void keep(const QImage& image, const char* name) {
    const QByteArray dir = qgetenv("MIREL_SCREENSHOT_DIR");
    if (!dir.isEmpty()) image.save(QString::fromUtf8(dir) + "/" + name + ".png");
  }
  // QML popups are objects but not items, so the item search cannot find them. findChildren()
  // follows object parents, which may differ from the visual tree, hence the second search
  // starting from each sheet item.
  bool popupOpen(const char* name) {
    for (auto* o : view_->rootObject()->findChildren<QObject*>(name))
      if (o->property("opened").toBool()) return true;
    for (auto* sheet : test::itemsNamed(view_->contentItem(), "newSessionSheet"))
      for (auto* o : sheet->findChildren<QObject*>(name))
        if (o->property("opened").toBool()) return true;
    return false;
  }

  // Declared first, so it is built before the other members and outlives them while they are
  // destroyed.
  test::IsolatedHome home_;
  test::PopoverFixture f;
  test::FakeChooser chooser_;
  std::unique_ptr<QQuickView> view_;
  std::unique_ptr<test::QtWarnings> warnings_;
  shared::Theme theme_;
};

TEST_F(SheetView, TextModeShowsItsFormAndGrowsThePopover) {
  openSheet();
  EXPECT_EQ(text("sheetTitle"), "New Session");
  EXPECT_GE(view_->height(), 530);
  EXPECT_EQ(one("newSessionSheet")->height(), 530);
  EXPECT_EQ(shown("textSection").size(), 1);
  EXPECT_EQ(shown("audioSection").size(), 0);
  EXPECT_EQ(text("wordCounter"), "0 words");
  EXPECT_FALSE(one("createButton")->isEnabled());
  EXPECT_EQ(shown("aiOptions").size(), 1);
  EXPECT_EQ(shown("autoTitleToggle").size(), 1);
  EXPECT_EQ(shown("summaryInstructionsGroup").size(), 1);
  EXPECT_EQ(shown("aiDisabledNotice").size(), 0);
  sheetModel()->setContent("three little words");
  settle();
  EXPECT_EQ(text("wordCounter"), "3 words");
  EXPECT_TRUE(one("createButton")->isEnabled());
  // Title, summary and tags are on, which makes 3 hints for the 3 words typed. Switching tags off
  // leaves 2, and 50 words leave none.
  EXPECT_EQ(shown("wordHint").size(), 3) << "each toggle that is on, under 50 words";
  sheetModel()->setAutoGenerateTags(false);
  settle();
  EXPECT_EQ(shown("wordHint").size(), 2) << "none beside a toggle that is off";
  sheetModel()->setContent(QString::fromStdString(test::wordText(50)));
  settle();
  EXPECT_EQ(shown("wordHint").size(), 0) << "none from 50 words";
  sheetModel()->setContent("three little words");
  settle();
  keep(view_->grabWindow(), "new-session-text");

  // Audio mode with "Don't transcribe": only the note.
  click(one("audioModeButton"));
  EXPECT_EQ(one("newSessionSheet")->height(), 520);
  EXPECT_EQ(shown("dropZone").size(), 1);
  EXPECT_EQ(text("dropLabel"), "Choose or Drop Audio File");
  EXPECT_EQ(shown("aiOptions").size(), 0);
  EXPECT_EQ(shown("laterTranscriptionNote").size(), 1);
  EXPECT_EQ(shown("wordHint").size(), 0);
  // With a model: the instructions and the note, no toggles.
  sheetModel()->setSelectedModelId("base");
  settle();
  EXPECT_EQ(shown("aiOptions").size(), 1);
  EXPECT_EQ(shown("summaryInstructionsGroup").size(), 1);
  EXPECT_EQ(shown("afterTranscriptionNote").size(), 1);
  EXPECT_EQ(shown("autoTitleToggle").size() + shown("autoSummaryToggle").size() + shown("autoTagsToggle").size(), 0);
  EXPECT_EQ(shown("laterTranscriptionNote").size(), 0);
  click(one("textModeButton"));
  EXPECT_EQ(sheetModel()->content(), "three little words");

  click(one("cancelButton"));
  // Closing takes a turn of the event loop. The browser's flag must fall as well, or the sheet
  // would still count as shown.
  EXPECT_TRUE(test::spinEventsUntil([&] { return sheetModel() == nullptr; }));
  EXPECT_FALSE(f.model->browser()->showNewSessionSheet());
}

TEST_F(SheetView, AiOffShowsTheNoticeInBothModes) {
  f.settings->setBool("llmEnabled", false);
  int opened = 0;
  f.opener.setHook([&] { ++opened; });
  openSheet();
  EXPECT_EQ(shown("aiDisabledNotice").size(), 1);
  EXPECT_EQ(shown("aiOptions").size(), 0);
  click(one("audioModeButton"));
  EXPECT_EQ(shown("aiDisabledNotice").size(), 1);
  click(one("enableAiButton"));
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(f.opener.pendingTab(), std::optional<std::string>("ai"));
}

TEST_F(SheetView, FileCardAndAlertShowNamesAsPlainText) {
  // A file name that is also markup. Shown as rich text it would lose its tags and turn bold, so
  // both the text and the plain text format are checked.
  const fs::path odd = home_.root() / "<b>x<i>.wav";
  test::writeToneWav(odd, 440, 1.0);
  openSheet();
  // The fake chooser's answer must be ready before the click, since the click on the drop zone is
  // what asks for it.
  chooser_.next = odd;
  click(one("audioModeButton"));
  click(one("dropZone"));
  EXPECT_EQ(chooser_.asked, 1);
  ASSERT_TRUE(pumpUntil([&] { return !sheetModel()->isLoadingAudioInfo(); }));
  settle();
  EXPECT_EQ(shown("dropZone").size(), 0);
  EXPECT_EQ(text("fileName"), "<b>x<i>.wav");
  EXPECT_EQ(one("fileName")->property("textFormat").toInt(), Qt::PlainText);
  EXPECT_EQ(text("fileDuration"), "0:01");
  EXPECT_TRUE(text("fileSize").endsWith(" KB"));
  keep(view_->grabWindow(), "new-session-file-card");

  // An unsupported drop raises the alert over the sheet.
  const fs::path ogg = home_.root() / "<i>y.ogg";
  test::writeFile(ogg, "OggS");
  sheetModel()->handleDrop({QUrl::fromLocalFile(QString::fromStdString(ogg.string()))});
  settle();
  ASSERT_TRUE(test::spinEventsUntil([&] { return popupOpen("errorAlert"); }));
  settle();
  EXPECT_EQ(text("errorMessage"),
            "Unsupported audio format \".ogg\". Supported formats: WAV, MP3, M4A, AAC, AIFF, CAF, FLAC.");
  EXPECT_EQ(one("errorMessage")->property("textFormat").toInt(), Qt::PlainText);
  keep(view_->grabWindow(), "new-session-alert");
  click(one("errorOkButton"));
  EXPECT_TRUE(test::spinEventsUntil([&] { return !popupOpen("errorAlert"); }));
  EXPECT_EQ(text("fileName"), "<b>x<i>.wav") << "the earlier file stays";
}

TEST_F(SheetView, AHoveringDragHighlightsTheDropZone) {
  openSheet();
  click(one("audioModeButton"));
  auto* zone = one("dropZone");
  ASSERT_TRUE(zone);
  const QPointF topLeft = zone->mapToScene(QPointF(0, 0));
  // The middle of the top border, inside its 1- or 2-pixel line.
  const QPoint border(int(topLeft.x() + zone->width() / 2), int(topLeft.y() + 0.5));

  // The grabbed image is in device pixels and the point in logical ones. At a ratio of 2, the
  // point (250, 200) is read at (500, 400).
  auto borderColour = [&] {
    const QImage image = view_->grabWindow();
    const qreal dpr = image.devicePixelRatio();
    return image.pixelColor(int(border.x() * dpr), int(border.y() * dpr));
  };
  // Taken before the drag and required to differ from the accent colour; otherwise the match
  // during the hover would prove nothing.
  const QColor idle = borderColour();
  EXPECT_FALSE(near(idle, theme_.accent())) << idle.name().toStdString();

  // The drag events keep only a pointer to this object, so it has to live until the last of them
  // has been sent.
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(test::audioFiles().string() + "/talk.wav"))});
  const QPointF inside = centre(zone);
  // Enter, move and drop are sent straight to the window, in the order a real drag would bring
  // them. The highlight is checked between move and drop, as the drop ends it.
  QDragEnterEvent enter(inside.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(view_.get(), &enter);
  QDragMoveEvent move(inside.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(view_.get(), &move);
  settle();
  ASSERT_TRUE(sheetModel()->isDragTargeted());
  EXPECT_EQ(text("dropLabel"), "Drop to import");
  const QImage hovering = view_->grabWindow();
  keep(hovering, "new-session-drop-hover");
  EXPECT_TRUE(near(borderColour(), theme_.accent())) << borderColour().name().toStdString();

  // The drop takes the file: its copy becomes the selection.
  QDropEvent dropped(inside, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(view_.get(), &dropped);
  // Both conditions are needed: before the copy arrives nothing is loading yet, and once the file
  // is selected its duration may still be pending.
  ASSERT_TRUE(pumpUntil([&] { return sheetModel()->hasAudioFile() && !sheetModel()->isLoadingAudioInfo(); }));
  EXPECT_FALSE(sheetModel()->isDragTargeted());
  EXPECT_EQ(sheetModel()->selectedAudioFile()->parent_path(), home_.cacheHome() / "Mirel" / "AudioDrops");
  settle();
  EXPECT_EQ(text("fileDuration"), "0:03");
}

}  // namespace
}  // namespace mirel::ui::popover
