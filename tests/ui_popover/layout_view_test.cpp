// Where the popover puts things: the empty state centred in the browser,
// a name elided only when it does not fit, the model picker as wide as the
// model it shows.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickView>

#include <functional>

#include "common/constants.h"
#include "popover_fixture.h"
#include "support/offscreen_quick.h"
#include "support/quick_items.h"
#include "ui/shared/qml_imports.h"

namespace mirel::ui::popover {
namespace {

// Loads the popover's QML into a 500 by 500 window and measures items looked up by name. A test
// fills the fixture first, then calls show(), which builds the model, loads the view and draws a
// frame; rectangles are then compared in scene coordinates. Whatever changes after that needs
// settle() before it is measured, because layouts give their items new sizes only when the window
// polishes. Where the number of event rounds is not known, spinUntil() polls a condition for up to
// 150 of them. TearDown fails a test during which Qt warned.
bool spinUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 150; ++i) {
    if (done()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return done();
}

class PopoverLayout : public testing::Test {
 protected:
  void SetUp() override {
    test::offscreenApp();
    warnings_ = std::make_unique<test::QtWarnings>();
  }
  void TearDown() override {
    // The view goes before the check, so warnings raised while its QML tree is destroyed are
    // counted too.
    view_.reset();
    EXPECT_TRUE(warnings_->all().empty()) << warnings_->first();
  }
  void show() {
    auto& m = f.build();
    view_ = std::make_unique<QQuickView>();
    shared::addImportPaths(*view_->engine());
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(500, 500);
    // Initial properties are applied as the root object is created, so they have to be set before
    // setSource(). The cast makes the variant hold a plain QObject pointer.
    view_->setInitialProperties({{"viewModel", QVariant::fromValue(static_cast<QObject*>(&m))}});
    view_->setSource(QUrl("qrc:/qt/qml/Mirel/Popover/MenuBarView.qml"));
    // ASSERT_TRUE returns from the function it stands in, which is why show() is void. The message
    // is evaluated only on failure, so front() is not called on an empty list.
    ASSERT_TRUE(view_->errors().isEmpty()) << view_->errors().front().toString().toStdString();
    view_->show();
    settle();
  }
  // Events run out, and a frame is drawn: layouts place their items as it polishes.
  void settle() {
    // Several rounds, since handling one event may post others. grabWindow() then renders at once,
    // polishing first, so the sizes read afterwards are those of a finished layout.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (view_) view_->grabWindow();
  }
  // Gives the first match when several items share the name, and null when none has it.
  QQuickItem* item(const char* name) {
    auto found = test::itemsNamed(view_->rootObject(), name);
    return found.isEmpty() ? nullptr : found[0];
  }
  // Scene coordinates make items with different parents comparable. The item must not be null.
  QRectF scene(QQuickItem* i) { return i->mapRectToScene(QRectF(0, 0, i->width(), i->height())); }

  // The view's root gets a plain pointer to the model from f.build(), so the view has to go before
  // the fixture. TearDown sees to that, and so would this order of members.
  test::PopoverFixture f;
  std::unique_ptr<QQuickView> view_;
  std::unique_ptr<test::QtWarnings> warnings_;
};

TEST_F(PopoverLayout, TheEmptyStateIsCentredInTheBrowser) {
  show();
  QQuickItem* browser = item("browser");
  QQuickItem* empty = item("emptyState");
  ASSERT_TRUE(browser && empty && empty->isVisible());
  const QRectF b = scene(browser);
  // Below the filter bar and the day's header, the rest of the browser.
  const QRectF header = scene(item("filterBar"));
  for (const char* name : {"emptySymbol", "emptyTitle", "emptySubtitle"}) {
    QQuickItem* part = item(name);
    ASSERT_TRUE(part) << name;
    const QRectF r = scene(part);
    EXPECT_NEAR(r.center().x(), b.center().x(), 2) << name;
    EXPECT_GE(r.left(), b.left()) << name << " clipped at the left";
    EXPECT_LE(r.right(), b.right()) << name;
  }
  const QRectF title = scene(item("emptyTitle"));
  // Both gaps only have a lower bound and are not compared with each other: the day's header takes
  // up part of the upper one.
  const double above = title.top() - header.bottom(), below = b.bottom() - title.bottom();
  EXPECT_GT(above, 60) << "not pressed to the top";
  EXPECT_GT(below, 60);
}

TEST_F(PopoverLayout, ANameIsElidedOnlyWhenItDoesNotFit) {
  f.add("Budget review Q1", f.clock);
  // Sixty W's would have to be under 500 / 60, about 8.3 pixels each, to fit even the whole
  // window, so this name must be cut.
  f.add(std::string(60, 'W') + " planning", f.clock - std::chrono::hours(1));
  show();
  // Waits for both rows: over an empty list the loop below would check nothing and still pass.
  ASSERT_TRUE(spinUntil([&] { return test::itemsNamed(view_->rootObject(), "sessionName").size() == 2; }));
  for (QQuickItem* name : test::itemsNamed(view_->rootObject(), "sessionName")) {
    const QString text = name->property("text").toString();
    const bool truncated = name->property("truncated").toBool();
    if (text.startsWith("Budget")) {
      EXPECT_FALSE(truncated) << "\"Budget review Q1\" fits: width " << name->width() << " of "
                              << name->implicitWidth();
    } else {
      EXPECT_TRUE(truncated) << "a name wider than the row is elided";
      EXPECT_LE(scene(name).right(), view_->width());
    }
  }
}

TEST_F(PopoverLayout, TheModelPickerIsAsWideAsTheModelItShows) {
  f.catalogue.rows = {{"tiny", "Tiny"}, {"large", "Whisper Large v3 Turbo (multilingual)"}};
  f.settings->setString("selectedModel", "tiny");
  show();
  QQuickItem* picker = item("modelPicker");
  ASSERT_TRUE(picker && picker->isVisible());
  EXPECT_EQ(picker->property("displayText").toString(), "Tiny") << "the stored choice shows at once";
  const qreal narrow = picker->width();
  f.settings->setString("selectedModel", "large");
  // The choice is stored before the signal goes out, so whatever reads the settings on it finds
  // the new value.
  f.catalogue.changed.emit();
  settle();
  ASSERT_EQ(picker->property("currentText").toString(), "Whisper Large v3 Turbo (multilingual)");
  const qreal wide = picker->width();
  // Class, width and implicit width of each child in the row, gathered only for the failure
  // message below.
  std::string row;
  for (QQuickItem* c : item("modelLanguageRow")->childItems())
    row += std::string(c->metaObject()->className()) + " " + std::to_string(c->width()) + "/" +
           std::to_string(c->implicitWidth()) + "; ";
  EXPECT_GT(wide, narrow + 40) << "grows with its text; shows \"" << picker->property("displayText").toString().toStdString()
                                << "\", implicit width " << picker->implicitWidth() << "; row: " << row;
  f.settings->setString("selectedModel", "tiny");
  f.catalogue.changed.emit();
  settle();
  // Going back to the short name catches a picker that can grow but not shrink.
  EXPECT_NEAR(picker->width(), narrow, 1) << "and returns to the short one's width";
}

}  // namespace
}  // namespace mirel::ui::popover

namespace mirel::ui::popover {
namespace {

// No model ready: the popover says why under its header (the load error's
// own text and where to fix it), and its button opens Settings → Models.
TEST_F(PopoverLayout, WithNoModelReadyRecordSaysWhyAndOpensTheModelsTab) {
  f.catalogue.ready = false;
  f.catalogue.error = "Model download failed: No internet connection and model not cached locally";
  show();
  EXPECT_FALSE(item("recordButton")->isEnabled());
  QQuickItem* notice = item("recordUnavailableNotice");
  ASSERT_TRUE(notice && notice->isVisible());
  const QString reason = item("recordUnavailableText")->property("text").toString();
  EXPECT_TRUE(reason.contains(QString::fromStdString(f.catalogue.error))) << reason.toStdString();
  EXPECT_TRUE(reason.contains(QStringLiteral("Settings \u2192 Models"))) << reason.toStdString();
  int routed = 0;
  // Declared after the counter it captures, so it is destroyed first.
  base::ScopedObserver routing(f.bus, common::Constants::openModelsSettings, [&](const base::Event&) { ++routed; });
  int opened = 0;
  f.opener.setHook([&] { ++opened; });
  QQuickItem* button = item("openModelsButton");
  ASSERT_TRUE(button && button->isVisible());
  // The button's centre in scene coordinates, which are the window's own in a QQuickView, so
  // events sent to the window land on the button.
  const QPointF p = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
  QMouseEvent press(QEvent::MouseButtonPress, p, view_->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(view_.get(), &press);
  // The release completes the click. Its set of held buttons is empty, as the left one has just
  // gone up.
  QMouseEvent release(QEvent::MouseButtonRelease, p, view_->mapToGlobal(p), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QCoreApplication::sendEvent(view_.get(), &release);
  settle();
  EXPECT_EQ(routed, 1);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(f.opener.pendingTab(), std::optional<std::string>("models"));

  // A model that loads takes the notice away.
  f.catalogue.ready = true;
  f.catalogue.error.clear();
  f.catalogue.changed.emit();
  settle();
  // Asks the item found earlier, which relies on the notice being hidden and not destroyed.
  EXPECT_FALSE(notice->isVisible());
  EXPECT_TRUE(item("recordButton")->isEnabled());
}

}  // namespace
}  // namespace mirel::ui::popover
