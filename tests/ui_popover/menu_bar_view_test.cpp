// MenuBarView.qml on the offscreen platform over the real view model: what a
// user reads in the browser, detail and live states, the footer, the keys
// through the window's filter, and the grabs.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickView>
#include <QtQml/qqmlextensionplugin.h>

#include "popover_fixture.h"
#include "support/offscreen_quick.h"
#include "support/quick_items.h"
#include "ui/popover/popover_keys.h"
#include "ui/shared/qml_imports.h"

// Static QML plugins are dropped by the linker unless something refers to them; these macros make
// that reference, and without them the Mirel imports would not resolve when the view loads.
Q_IMPORT_QML_PLUGIN(Mirel_SharedPlugin)
Q_IMPORT_QML_PLUGIN(Mirel_PopoverPlugin)

namespace mirel::ui::popover {
namespace {

// Runs the event loop in up to 250 short passes until done() holds. 20 ms is the limit of a pass,
// which may return sooner when no events wait, so this bounds the number of tries rather than
// promising a fixed wait. The call after the loop counts what the last pass brought about.
bool spinUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 250; ++i) {
    if (done()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return done();
}

QGuiApplication& app() { return test::offscreenApp(); }

class MenuBarView : public testing::Test {
 protected:
  // The application must exist before a window can, and the warnings are collected from before the
  // view loads, so messages from loading the QML count too.
  void SetUp() override {
    app();
    warnings_ = std::make_unique<test::QtWarnings>();
  }
  // Order matters: the key filter was made on the view, so it goes first, and both are gone before
  // the warnings are checked, so that a message printed while they are torn down also fails the
  // test.
  void TearDown() override {
    keys_.reset();
    view_.reset();
    EXPECT_TRUE(warnings_->all().empty()) << warnings_->first();
    warnings_.reset();
  }
  // Builds the view model as the fixture stands, so a test adds sessions or changes the catalogue
  // before calling this when the first display depends on them.
  void show() {
    auto& m = f.build();
    view_ = std::make_unique<QQuickView>();
    shared::addImportPaths(*view_->engine());
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(500, 500);
    // Initial properties are applied while the root object is created, so they must be set before
    // setSource(). The cast makes the variant hold a plain QObject pointer.
    view_->setInitialProperties({{"viewModel", QVariant::fromValue(static_cast<QObject*>(&m))}});
    view_->setSource(QUrl("qrc:/qt/qml/Mirel/Popover/MenuBarView.qml"));
    ASSERT_TRUE(view_->errors().isEmpty()) << view_->errors().front().toString().toStdString();
    keys_ = std::make_unique<PopoverKeys>(m, *view_);
    view_->show();
    QCoreApplication::processEvents();
  }
  // Returns the first item of that name, or records a failure and returns null. Because
  // visibleItem() goes through here, expecting it to be false still fails when the name is absent:
  // the item has to exist and be hidden.
  QQuickItem* item(const char* name) {
    auto found = test::itemsNamed(view_->rootObject(), name);
    EXPECT_FALSE(found.isEmpty()) << name;
    return found.isEmpty() ? nullptr : found[0];
  }
  bool visibleItem(const char* name) {
    QQuickItem* i = item(name);
    return i && i->isVisible();
  }
  QString text(const char* name) { return item(name)->property("text").toString(); }
  // Sends press and release straight to the window, where an event filter on it sees them, then
  // runs what the key left on the manual queue, so a test can check the result on its next line.
  void key(int qtKey) {
    // A text field inserts the event's text, not its key code, so Space has to carry " "; the
    // other keys used here carry none.
    QKeyEvent press(QEvent::KeyPress, qtKey, Qt::NoModifier, qtKey == Qt::Key_Space ? QStringLiteral(" ") : QString());
    QCoreApplication::sendEvent(view_.get(), &press);
    QKeyEvent release(QEvent::KeyRelease, qtKey, Qt::NoModifier);
    QCoreApplication::sendEvent(view_.get(), &release);
    f.queue.runPending();
  }
  // Mean colour over an item's area of a grab.
  QColor meanOver(const QImage& image, QQuickItem* i) {
    // Items are measured in logical units and the grab in device pixels. At a ratio of 2, an item
    // from x = 10 to x = 30 covers pixels 20 to 59.
    const QRectF r = i->mapRectToScene(QRectF(0, 0, i->width(), i->height()));
    const qreal dpr = image.devicePixelRatio();
    long red = 0, green = 0, blue = 0, n = 0;
    for (int y = int(r.top() * dpr); y < int(r.bottom() * dpr); ++y)
      for (int x = int(r.left() * dpr); x < int(r.right() * dpr); ++x) {
        const QColor c = image.pixelColor(x, y);
        red += c.red(), green += c.green(), blue += c.blue(), ++n;
      }
    // An item without area gives an invalid colour instead of a division by zero.
    return n ? QColor(int(red / n), int(green / n), int(blue / n)) : QColor();
  }
  // Writes a picture when MIREL_SCREENSHOT_DIR is set. QImage::save does not create folders and
  // its result is ignored, so a missing folder yields no picture and no failure.
  void keep(const QImage& image, const char* name) {
    const QByteArray dir = qgetenv("MIREL_SCREENSHOT_DIR");
    if (!dir.isEmpty()) image.save(QString::fromUtf8(dir) + "/" + name + ".png");
  }

  // Declared first and so destroyed last: the view model in the fixture outlives the view and the
  // key filter that use it.
  test::PopoverFixture f;
  std::unique_ptr<QQuickView> view_;
  std::unique_ptr<PopoverKeys> keys_;
  std::unique_ptr<test::QtWarnings> warnings_;
};

// The session's name is written as markup on purpose: the row and the detail must show the tags as
// typed, which is why both the text and its plain format are checked.
TEST_F(MenuBarView, BrowserDetailAndLiveReadAsAUserSeesThem) {
  f.add("<b>x</b>", f.clock);
  show();
  EXPECT_EQ(text("titleText"), "Mirel");
  EXPECT_EQ(text("versionText"), "v1.2.3");
  EXPECT_TRUE(visibleItem("modePicker"));
  EXPECT_FALSE(visibleItem("tabPicker"));
  EXPECT_TRUE(visibleItem("browser"));
  EXPECT_EQ(text("recordButtonText"), "Record");
  EXPECT_TRUE(item("recordButton")->isEnabled());
  EXPECT_TRUE(visibleItem("audioSourceMenuButton"));
  // A list may create its rows after show() has returned, so the test waits for the row before
  // taking hold of it.
  ASSERT_TRUE(spinUntil([&] { return test::itemsNamed(view_->rootObject(), "sessionName").size() == 1; }));
  QQuickItem* name = test::itemsNamed(view_->rootObject(), "sessionName")[0];
  EXPECT_EQ(name->property("text").toString(), "<b>x</b>");
  EXPECT_EQ(name->property("textFormat").toInt(), Qt::PlainText);
  EXPECT_TRUE(visibleItem("modelPicker"));
  EXPECT_EQ(item("modelPicker")->property("currentIndex").toInt(), -1) << "voxtral has no row";
  EXPECT_FALSE(visibleItem("noModelsNotice"));
  const QImage idle = view_->grabWindow();
  EXPECT_EQ(idle.width() / idle.devicePixelRatio(), 500);
  const QColor idleButton = meanOver(idle, item("recordButton"));
  // The mean takes in the label and the corners as well as the fill, so the test compares red with
  // green by a margin instead of an exact colour. A grey gives 0; a mean of (200, 70, 70) gives
  // 130 and counts as red.
  EXPECT_LT(idleButton.red() - idleButton.green(), 40);
  keep(idle, "popover-idle");

  // Detail by the keys through the window's filter.
  key(Qt::Key_Down);
  // Down has put the highlight on the one row, and Return opens the highlighted row.
  key(Qt::Key_Return);
  EXPECT_TRUE(visibleItem("detailView"));
  EXPECT_FALSE(visibleItem("browser"));
  EXPECT_EQ(text("detailName"), "<b>x</b>");
  EXPECT_EQ(item("detailName")->property("textFormat").toInt(), Qt::PlainText);
  key(Qt::Key_Escape);
  EXPECT_TRUE(visibleItem("browser"));

  // Live, with the model loading: Stop stays, red.
  f.catalogue.setLoadState(true, false);
  // The checks from here on follow each change without a call to run the queue or the event loop.
  EXPECT_TRUE(visibleItem("loadingIndicator"));
  EXPECT_EQ(text("loadingText"), "Loading model...");
  EXPECT_FALSE(visibleItem("recordButton"));
  // The load state is left as it was, so the next checks show that listening outranks loading: the
  // button just hidden returns, enabled and reading Stop.
  f.transcript->isListening.set(true);
  EXPECT_TRUE(visibleItem("liveView"));
  EXPECT_FALSE(visibleItem("browser"));
  EXPECT_TRUE(visibleItem("recordButton"));
  EXPECT_TRUE(item("recordButton")->isEnabled());
  EXPECT_EQ(text("recordButtonText"), "Stop");
  EXPECT_FALSE(visibleItem("modePicker"));
  const QImage recording = view_->grabWindow();
  EXPECT_EQ(recording.width() / recording.devicePixelRatio(), 500);
  const QColor stop = meanOver(recording, item("recordButton"));
  EXPECT_GE(stop.red() - stop.green(), 40);
  keep(recording, "popover-recording");
}

TEST_F(MenuBarView, SpaceInTheSearchFieldTypesASpace) {
  f.add("Plan", f.clock);
  show();
  // A row is highlighted first so that Space has a session it could open; without that, the last
  // check would pass whatever the key did.
  key(Qt::Key_Down);
  ASSERT_EQ(f.model->highlightedIndex(), 0);
  QQuickItem* field = item("searchField");
  field->forceActiveFocus();
  // The key test depends on the filter's own view of the focus, so that is confirmed before the
  // key is sent.
  ASSERT_TRUE(PopoverKeys::textInputFocused(*view_));
  key(Qt::Key_Space);
  EXPECT_EQ(field->property("text").toString(), " ");
  EXPECT_EQ(f.model->searchQuery(), " ");
  EXPECT_TRUE(visibleItem("browser")) << "the space did not open the session";
}

TEST_F(MenuBarView, FooterNoticeWithoutModels) {
  // Cleared before show(), so the view model is built over an empty catalogue.
  f.catalogue.rows.clear();
  show();
  EXPECT_TRUE(visibleItem("noModelsNotice"));
  EXPECT_EQ(text("noModelsNotice"), "No models downloaded");
  EXPECT_FALSE(visibleItem("modelLanguageRow"));
  EXPECT_FALSE(visibleItem("languagePicker"));
}

// With the picker's popup open, Down must move inside that list and leave the session list without
// a highlight.
TEST_F(MenuBarView, APickerListTakesUpAndDown) {
  f.add("Plan", f.clock);
  show();
  QQuickItem* picker = item("modelPicker");
  picker->forceActiveFocus();  // as a click on it gives
  QMetaObject::invokeMethod(picker->property("popup").value<QObject*>(), "open");
  ASSERT_TRUE(spinUntil([&] { return PopoverKeys::popupOpen(*view_); }));
  // Taken after opening and compared afterwards, so the test assumes nothing about which row the
  // popup starts on.
  const int before = picker->property("highlightedIndex").toInt();
  key(Qt::Key_Down);
  EXPECT_EQ(f.model->highlightedIndex(), std::nullopt) << "the key went to the picker";
  EXPECT_NE(picker->property("highlightedIndex").toInt(), before) << "and moved in its list";
}

TEST_F(MenuBarView, KeysWorkAfterReopening) {
  f.add("Plan", f.clock);
  show();
  // Hiding and showing are each followed by a pass of the event loop, so that the change has been
  // handled before the model or the keys are tried.
  view_->hide();
  QCoreApplication::processEvents();
  EXPECT_FALSE(f.model->isShown());
  view_->show();
  QCoreApplication::processEvents();
  key(Qt::Key_Down);
  EXPECT_EQ(f.model->highlightedIndex(), 0);
  // With no text field given the focus, Space opens the highlighted session, unlike in the search
  // field test above.
  key(Qt::Key_Space);
  EXPECT_TRUE(visibleItem("detailView"));
}

// The audio-source menu: every entry whole (none elided) and inside the
// popover, the current source the one checked, also after a choice.
TEST_F(MenuBarView, TheAudioSourceMenuShowsEveryEntryWholeAndChecksTheCurrentOne) {
  show();
  QQuickItem* button = item("audioSourceMenuButton");
  ASSERT_NE(button, nullptr);
  QObject* menu = view_->rootObject()->findChild<QObject*>("audioSourceMenu");
  ASSERT_NE(menu, nullptr);
  // Each round first checks the mark left by the round before and then makes its own choice. The
  // third choice is therefore confirmed by the tooltip alone.
  for (const char* chosen : {"Microphone", "System Audio + Microphone", "System Audio"}) {
    SCOPED_TRACE(chosen);
    QMetaObject::invokeMethod(button, "clicked");
    // A popup reports opened once its enter transition has ended, so the entries are measured at
    // rest.
    ASSERT_TRUE(spinUntil([&] { return menu->property("opened").toBool(); }));
    // An open menu's items are in the window's overlay, beside the view.
    const auto entries = test::itemsNamed(view_->contentItem(), "audioSourceEntry");
    ASSERT_EQ(entries.size(), 3);
    QQuickItem* next = nullptr;
    for (QQuickItem* entry : entries) {
      const QString label = entry->property("text").toString();
      EXPECT_EQ(entry->property("checked").toBool(), label == f.model->audioSourceTooltip()) << label.toStdString();
      const QRectF r = entry->mapRectToScene(QRectF(0, 0, entry->width(), entry->height()));
      EXPECT_TRUE(QRectF(0, 0, view_->width(), view_->height()).contains(r)) << label.toStdString();
      int texts = 0;
      // A std::function because the lambda calls itself. An elided Text keeps its full string in
      // "text", so comparing labels cannot reveal a cut; "truncated" does.
      std::function<void(QQuickItem*)> visit = [&](QQuickItem* t) {
        for (QQuickItem* child : t->childItems()) visit(child);
        if (!t->inherits("QQuickText") || t->property("text").toString() != label) return;
        ++texts;
        EXPECT_FALSE(t->property("truncated").toBool()) << label.toStdString() << " is cut short";
      };
      visit(entry);
      // Without this count, an entry in which no matching text item was found would pass the
      // elision check unexamined.
      EXPECT_EQ(texts, 1) << label.toStdString();
      if (label == chosen) next = entry;
    }
    ASSERT_NE(next, nullptr);
    QMetaObject::invokeMethod(next, "triggered");
    QMetaObject::invokeMethod(menu, "close");
    // The menu must be gone before the next round, or that round's wait could be met by the old
    // opening.
    ASSERT_TRUE(spinUntil([&] { return !menu->property("visible").toBool(); }));
    EXPECT_EQ(f.model->audioSourceTooltip(), QString::fromUtf8(chosen));
  }
}

}  // namespace
}  // namespace mirel::ui::popover
