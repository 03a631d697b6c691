// The browser's QML on the offscreen platform over the real view model and
// store, read from the items a user sees: rows, empty states, chips, the
// calendar, the confirmations, and grabs of the highlight and today's cell.
// Any Qt or QML warning fails the test.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "browser_fixture.h"
#include "support/offscreen_quick.h"
#include "support/quick_items.h"
#include "ui/shared/qml_imports.h"
#include "ui/shared/theme.h"

// Tests the popover inside one process: a test writes sessions, show() reloads them and loads the
// QML, and then mouse events from QTest or direct calls on the view model change the state.
// settle() carries a change through to the items, while spinUntil() waits for what takes longer,
// such as popups opening. Expectations read item properties, the model, the files on disk and the
// pixels of grabbed frames. The warning collector runs from SetUp until the view is destroyed in
// TearDown, so loading, use and destruction are all covered.
Q_IMPORT_QML_PLUGIN(Mirel_SharedPlugin)
Q_IMPORT_QML_PLUGIN(Mirel_PopoverPlugin)

namespace mirel::ui::popover {
namespace {

using test::localTime;
namespace fs = std::filesystem;

// Bounded by rounds, not by a clock: a round ends early when no events are pending, and 20
// milliseconds is the limit for one. It does not run the fixture's main queue; settle() does that.
bool spinUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 250; ++i) {
    if (done()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // One more look, for a change made by the last round's events.
  return done();
}

// The colour seen when top is painted with the given alpha on an opaque bottom. With alpha 0.2, a
// channel of 1.0 over 0.5 gives 0.2 + 0.4 = 0.6.
QColor over(const QColor& top, double alpha, const QColor& bottom) {
  return QColor::fromRgbF(top.redF() * alpha + bottom.redF() * (1 - alpha),
                          top.greenF() * alpha + bottom.greenF() * (1 - alpha),
                          top.blueF() * alpha + bottom.blueF() * (1 - alpha));
}

// Compares each channel by itself on the 0 to 255 scale and ignores alpha, which leaves room for
// rounding in the blending. With the default of 3, 100 matches 103 but not 104.
bool near(const QColor& a, const QColor& b, int tolerance = 3) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

std::string describe(const QColor& c) { return c.name().toStdString(); }

class BrowserView : public testing::Test {
 protected:
  // The application comes first, as the view needs one; the collector then exists before any QML
  // is loaded.
  void SetUp() override {
    test::offscreenApp();
    warnings_ = std::make_unique<test::QtWarnings>();
  }
  void TearDown() override {
    // Destroyed while the collector still listens, so a binding that complains as the view goes
    // down fails the test too. The model in f is still alive at this point.
    view_.reset();
    EXPECT_TRUE(warnings_->all().empty()) << warnings_->first();
    warnings_.reset();
  }
  void show() {
    // Sessions must be on disk by now, since the new store reads them here; open() then takes that
    // store's pointer.
    f.reload();
    // As the popover window does: a taller content grows it, never below 500.
    f.contentHeight = [this](int h) {
      // open() runs before view_ is made, so a height reported that early is dropped. A height of
      // 430 gives 500, and 560 gives 560.
      if (view_) view_->resize(500, std::max(500, h));
    };
    auto& m = f.open();
    view_ = std::make_unique<QQuickView>();
    shared::addImportPaths(*view_->engine());
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(500, 500);
    // Must precede setSource(), so that the root object has its view model when its bindings are
    // first evaluated.
    view_->setInitialProperties({{"viewModel", QVariant::fromValue(static_cast<QObject*>(&m))}});
    view_->setSource(QUrl("qrc:/qt/qml/Mirel/Popover/MenuBarView.qml"));
    ASSERT_TRUE(view_->errors().isEmpty()) << view_->errors().front().toString().toStdString();
    view_->show();
    settle();
  }
  // Layouts work out their sizes when a frame is made; the offscreen
  // platform makes frames when it likes, so a test asks for it.
  static void polishAll(QQuickItem* item) {
    // Children first, because a parent's layout is worked out from the implicit sizes of its
    // children.
    for (auto* child : item->childItems()) polishAll(child);
    item->ensurePolished();
  }
  // The queue runs first because its tasks may change the model, whose signals then reach the
  // items. The second pass handles what the first one posted. Tasks queued during these passes
  // wait for the next settle().
  void settle() {
    f.queue.runPending();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }
  // Items of the window, popups' included.
  QList<QQuickItem*> all(const char* name) { return test::itemsNamed(view_->contentItem(), name); }
  // isVisible() takes the ancestors into account, so an item in a hidden parent is left out. An
  // item that is merely scrolled or clipped away still counts.
  QList<QQuickItem*> shown(const char* name) {
    QList<QQuickItem*> out;
    for (auto* i : all(name))
      if (i->isVisible()) out.push_back(i);
    return out;
  }
  // Any count but one fails the test without stopping it: with several the first is returned, with
  // none null.
  QQuickItem* one(const char* name) {
    auto found = shown(name);
    EXPECT_EQ(found.size(), 1) << name;
    return found.isEmpty() ? nullptr : found[0];
  }
  // Empty when the item is missing, and one() has then already recorded the failure.
  QString text(const char* name) {
    auto* i = one(name);
    return i ? i->property("text").toString() : QString();
  }
  // Keeps the order in which the items are found; the list comparisons in the tests depend on it.
  QStringList texts(const char* name) {
    QStringList out;
    for (auto* i : shown(name)) out.append(i->property("text").toString());
    return out;
  }
  // A confirmation is a popup, not an item: found by name among the view's objects.
  bool dialogOpen(const char* name) {
    auto* popup = view_->rootObject()->findChild<QObject*>(name);
    // True only after the enter transition, so a click on one of the dialog's buttons lands where
    // the button stays.
    return popup && popup->property("opened").toBool();
  }
  QString dialogTitle(const char* name) {
    auto* popup = view_->rootObject()->findChild<QObject*>(name);
    return popup ? popup->property("title").toString() : QString();
  }
  // In scene coordinates, which are those of the window that QTest sends its events to.
  QPointF centre(QQuickItem* i) { return i->mapToScene(QPointF(i->width() / 2, i->height() / 2)); }
  // Aims at the centre through the window, so an item lying on top gets the click, as it would
  // from a user.
  void click(QQuickItem* i, Qt::MouseButton button = Qt::LeftButton) {
    QTest::mouseClick(view_.get(), button, Qt::NoModifier, centre(i).toPoint());
    settle();
  }
  // A grab is measured in device pixels: at a ratio of 2 the scene point (100, 50) is read at
  // (200, 100).
  QColor pixel(const QImage& image, QPointF scenePoint) {
    const qreal dpr = image.devicePixelRatio();
    return image.pixelColor(int(scenePoint.x() * dpr), int(scenePoint.y() * dpr));
  }
  // Writes nothing unless MIREL_SCREENSHOT_DIR is set; the checks do not depend on the saved
  // image.
  void keep(const QImage& image, const char* name) {
    const QByteArray dir = qgetenv("MIREL_SCREENSHOT_DIR");
    if (!dir.isEmpty()) image.save(QString::fromUtf8(dir) + "/" + name + ".png");
  }
  MenuBarViewModel& vm() { return *f.model; }

  test::BrowserFixture f;
  std::unique_ptr<QQuickView> view_;
  // Held by pointer so that its life can start in SetUp and end after the view's.
  std::unique_ptr<test::QtWarnings> warnings_;
  // Gives the expected colours, so the pixel checks follow a change of the theme.
  shared::Theme theme_;
};

// Three sessions of the same day, each different in what it holds: one with everything, one
// without segments and one still recording. Names and tags carry markup that must appear as typed.
TEST_F(BrowserView, RowsShowWhatTheSessionHoldsAsPlainText) {
  auto tagged = f.session("<b>Plan</b>", localTime(2026, 12, 16, 11));
  // Five tags, of which a row shows three and "+2". "<" sorts before the letters, so the marked-up
  // tag comes first.
  tagged.tags = {"<i>t</i>", "b", "c", "d", "e"};
  // Three speaker ids but two different names; the row and the filter bar are both expected to
  // show two.
  tagged.speakerNames = {{0, "Ann"}, {1, "Bob"}, {2, "Ann"}};
  f.addMedia(tagged);
  f.write(tagged);
  auto silent = f.session("Silent", localTime(2026, 12, 16, 10));
  silent.segments.clear();
  f.write(silent);
  auto recording = f.session("Live one", localTime(2026, 12, 16, 9));
  recording.isRecording = true;
  f.write(recording);
  show();
  ASSERT_TRUE(spinUntil([&] { return shown("sessionRow").size() == 3; }));
  EXPECT_EQ(text("dayTitle"), "Wednesday, December 16, 2026");
  // The selected day is the fixture's today, so there is no later day to go to.
  EXPECT_FALSE(one("nextDayButton")->isEnabled());
  EXPECT_EQ(shown("resultsHeader").size(), 0);

  // By start time, latest first: 11, 10 and 9 o'clock.
  EXPECT_EQ(texts("sessionName"), QStringList({"<b>Plan</b>", "Silent", "Live one"}));
  for (auto* name : shown("sessionName")) EXPECT_EQ(name->property("textFormat").toInt(), Qt::PlainText);
  EXPECT_EQ(texts("rowTagText"), QStringList({"<i>t</i>", "b", "c"})) << "the first three, sorted";
  for (auto* tag : shown("rowTagText")) EXPECT_EQ(tag->property("textFormat").toInt(), Qt::PlainText);
  EXPECT_EQ(texts("rowMoreTags"), QStringList({"+2"}));
  EXPECT_EQ(shown("rowSpeaker").size(), 2);
  EXPECT_EQ(shown("rowMoreSpeakers").size(), 0);
  // One of each symbol, as only the first session was given media.
  EXPECT_EQ(shown("audioSymbol").size(), 1);
  EXPECT_EQ(shown("videoSymbol").size(), 1);
  EXPECT_EQ(shown("screenshotSymbol").size(), 1);
  EXPECT_EQ(texts("rowWords"), QStringList({"\u2022 3 words", "\u2022 3 words"})) << "none for the silent one";
  EXPECT_EQ(texts("rowTime").size(), 3);
  EXPECT_EQ(shown("recordingDot").size(), 1);
  EXPECT_EQ(shown("rowChevron").size(), 2);

  // The tag and speaker rows of the filter bar list the store's values.
  EXPECT_EQ(texts("tagChipText"), QStringList({"<i>t</i>", "b", "c", "d", "e"}));
  EXPECT_EQ(shown("speakerChip").size(), 2);
  EXPECT_EQ(text("recordHint"), "Press Ctrl+Alt+Space to record");
  EXPECT_EQ(shown("searchClearButton").size(), 0);
}

TEST_F(BrowserView, ShortcutButtonsCarryTheirHelpAndAct) {
  auto s = f.session("Tagged", localTime(2026, 12, 16, 10));
  s.tags = {"work"};
  s.speakerNames = {{0, "Ann"}};
  f.write(s);
  int opened = 0;
  std::vector<std::string> tabs;
  f.opener.setHook([&] {
    ++opened;
    // A request without a tab is recorded as an empty string and so fails the comparison below.
    tabs.push_back(f.opener.pendingTab().value_or(""));
  });
  show();
  EXPECT_EQ(one("tagManagerButton")->property("tip").toString(), "Open Tag Manager");
  EXPECT_EQ(one("voiceProfilesButton")->property("tip").toString(), "Open Voice Profile Settings");
  EXPECT_EQ(one("newSessionButton")->property("tip").toString(), "Create new session manually");
  click(one("tagManagerButton"));
  click(one("voiceProfilesButton"));
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(tabs, (std::vector<std::string>{"tags", "voiceProfiles"}));
  click(one("newSessionButton"));
  EXPECT_TRUE(vm().browser()->showNewSessionSheet());
  // The sheet is modal over the browser: closed again for the chips below.
  ASSERT_TRUE(spinUntil([&] { return !all("newSessionSheet").isEmpty(); }));
  // Closed through the model, and the wait is on all() rather than shown(): the sheet's item must
  // be gone, not just hidden.
  vm().browser()->setShowNewSessionSheet(false);
  ASSERT_TRUE(spinUntil([&] { return all("newSessionSheet").isEmpty(); }));
  settle();
  EXPECT_EQ(shown("clearTagsButton").size(), 0);
  click(one("tagChip"));
  EXPECT_TRUE(vm().browser()->hasTagSelection());
  EXPECT_EQ(shown("clearTagsButton").size(), 1) << "Clear shows with a selection";
  // The one session carries the chosen tag; the count also checks the singular form.
  EXPECT_EQ(text("resultsText"), "1 result");
  click(one("clearTagsButton"));
  EXPECT_FALSE(vm().isFilterActive());
}

TEST_F(BrowserView, EmptyStatesByTable) {
  // Yesterday's session leaves the chosen days empty while the store is not.
  f.write(f.session("Yesterday", localTime(2026, 12, 15, 10)));
  show();
  struct Case {
    const char* what;
    std::function<void()> set;
    const char *title, *subtitle, *symbol;
    bool resultsHeader;
  };
  const Case cases[] = {
      {"today", [] {}, "No sessions for this day", "Start recording to create your first session", "waveform", false},
      {"another day", [&] { vm().setSelectedDate(localTime(2026, 12, 2, 10)); }, "No sessions for this day",
       "No recordings were made on this day", "waveform", false},
      {"filter active", [&] { vm().setSearchQuery("zzz"); }, "No matching sessions",
       "Try a different search term or clear filters", "magnifyingglass", true},
  };
  // The cases share one view and build on each other: the search in the last one runs with 2
  // December still selected, and it stays active for the checks after the loop.
  for (const auto& c : cases) {
    c.set();
    settle();
    EXPECT_EQ(shown("sessionRow").size(), 0) << c.what;
    EXPECT_EQ(text("emptyTitle"), c.title) << c.what;
    EXPECT_EQ(text("emptySubtitle"), c.subtitle) << c.what;
    EXPECT_EQ(one("emptySymbol")->property("symbol").toString(), c.symbol) << c.what;
    EXPECT_EQ(shown("resultsHeader").size(), c.resultsHeader ? 1 : 0) << c.what;
    // The results header takes the place of the day header, so exactly one of them shows.
    EXPECT_EQ(shown("dayHeader").size(), c.resultsHeader ? 0 : 1) << c.what;
  }
  EXPECT_EQ(text("resultsText"), "0 results");
  EXPECT_EQ(shown("searchClearButton").size(), 1) << "from the first character";
  click(one("searchClearButton"));
  EXPECT_EQ(vm().searchQuery(), "");
  EXPECT_EQ(shown("resultsHeader").size(), 0);
}

TEST_F(BrowserView, HoveredChipShowsItsCrossWhichAsksBeforeDeletingTheTag) {
  auto s = f.session("Tagged", localTime(2026, 12, 16, 10));
  s.tags = {"work"};
  f.write(s);
  show();
  EXPECT_EQ(shown("tagChipCross").size(), 0);
  // The pointer onto the chip.
  QQuickItem* chip = one("tagChip");
  QTest::mouseMove(view_.get(), centre(chip).toPoint());
  settle();
  if (vm().browser()->hoveredTag().isEmpty()) vm().browser()->setHoveredTag("work");  // no hover without a pointer device
  settle();
  ASSERT_EQ(shown("tagChipCross").size(), 1);
  keep(view_->grabWindow(), "browser-hovered-chip");
  click(one("tagChipCross"));
  EXPECT_FALSE(vm().browser()->hasTagSelection()) << "the cross's tap does not toggle the chip";
  ASSERT_TRUE(spinUntil([&] { return dialogOpen("deleteTagDialog"); }));
  EXPECT_EQ(dialogTitle("deleteTagDialog"), "Delete Tag?");
  EXPECT_EQ(text("confirmationMessage"),
            "This will remove the tag \"work\" from all sessions. This cannot be undone.");
  keep(view_->grabWindow(), "browser-delete-tag");
  QQuickItem* destructive = nullptr;
  // Picked by its label, since another confirmation's button may have the same name.
  for (auto* b : shown("confirmationDestructive"))
    if (b->property("text").toString() == "Delete from All Sessions") destructive = b;
  ASSERT_NE(destructive, nullptr);
  click(destructive);
  settle();
  EXPECT_TRUE(f.store->allTags().empty());
  // Waited for, because the row follows the store's change through the model.
  EXPECT_TRUE(spinUntil([&] { return shown("tagRow").empty(); })) << "the last tag's row goes";
}

TEST_F(BrowserView, DraggingRevealsDeleteWhichAsksAndCancelKeepsTheFiles) {
  auto s = f.session("Standup", localTime(2026, 12, 16, 10));
  f.addMedia(s);
  f.write(s);
  show();
  QQuickItem* row = one("sessionRow");
  ASSERT_NE(row, nullptr);
  const QPointF start = row->mapToScene(QPointF(row->width() - 30, row->height() / 2));
  QTest::mousePress(view_.get(), Qt::LeftButton, Qt::NoModifier, start.toPoint());
  // Twenty moves of 10 pixels with 10 milliseconds before each, so the row gets a gradual drag
  // that passes the threshold between a tap and a drag.
  for (int dx = 10; dx <= 200; dx += 10) QTest::mouseMove(view_.get(), (start - QPointF(dx, 0)).toPoint(), 10);
  QTest::mouseRelease(view_.get(), Qt::LeftButton, Qt::NoModifier, (start - QPointF(200, 0)).toPoint());
  ASSERT_TRUE(spinUntil([&] { return shown("swipeDeleteAction").size() == 1; }));
  EXPECT_EQ(text("swipeDeleteText"), "Delete");
  EXPECT_FALSE(vm().hasSelection()) << "a drag is not a tap";
  keep(view_->grabWindow(), "browser-swipe-delete");
  click(one("swipeDeleteAction"));
  ASSERT_TRUE(spinUntil([&] { return dialogOpen("deleteSessionDialog"); }));
  EXPECT_EQ(dialogTitle("deleteSessionDialog"), "Delete Session?");
  EXPECT_EQ(text("confirmationMessage"),
            "\"Standup\" and its audio, videos and screenshots will be deleted. This cannot be undone.");
  click(one("confirmationCancel"));
  EXPECT_TRUE(spinUntil([&] { return !dialogOpen("deleteSessionDialog"); }));
  const auto dir = f.sessionsDir();
  const auto id = s.id.toString();
  // After Cancel the session file, audio, video and screenshot must all be there; the same session
  // is then deleted in the second half.
  for (const auto& file : {dir / (id + ".json.gz"), dir / (id + ".m4a"), dir / id / "videos" / "recording_001.mp4",
                           dir / id / "screenshots" / "screenshot_001.jpg"})
    EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_EQ(vm().filteredSessions()->count(), 1);

  // The right-click menu leads to the same question; Delete removes it all.
  click(one("sessionRow"), Qt::RightButton);
  ASSERT_TRUE(spinUntil([&] { return shown("rowMenuDelete").size() == 1; }));
  click(one("rowMenuDelete"));
  ASSERT_TRUE(spinUntil([&] { return dialogOpen("deleteSessionDialog"); }));
  click(one("confirmationDestructive"));
  settle();
  EXPECT_FALSE(fs::exists(dir / (id + ".json.gz")));
  EXPECT_FALSE(fs::exists(dir / (id + ".m4a")));
  EXPECT_FALSE(fs::exists(dir / id));
  EXPECT_TRUE(spinUntil([&] { return shown("sessionRow").empty(); }));
  EXPECT_EQ(shown("emptyState").size(), 1);
}

TEST_F(BrowserView, GrabsShowTheHighlightedRowAndTodaysSelectedCellInTheAccent) {
  // Two rows for today, to compare a highlighted one with a plain one. "Earlier" is not in today's
  // list and matters only for the calendar's counts.
  for (int h : {11, 10}) f.write(f.session("Row " + std::to_string(h), localTime(2026, 12, 16, h)));
  auto counted = f.session("Earlier", localTime(2026, 12, 3, 10));
  f.write(counted);
  show();
  // With nothing highlighted before, the first step lands on index 0.
  vm().perform(KeyAction::highlightNext);
  settle();
  ASSERT_EQ(vm().highlightedIndex(), 0);
  auto rows = shown("rowBackground");
  ASSERT_EQ(rows.size(), 2);
  // Sorted by height on the screen, so that rows[0] is the top row whatever order the items were
  // found in.
  std::sort(rows.begin(), rows.end(), [&](auto* a, auto* b) { return centre(a).y() < centre(b).y(); });
  const QImage list = view_->grabWindow();
  keep(list, "browser-highlighted-row");
  // A point of the row's background left of its content.
  const auto background = [&](QQuickItem* r) { return r->mapToScene(QPointF(4, r->height() / 2)); };
  const QColor highlighted = pixel(list, background(rows[0]));
  const QColor plain = pixel(list, background(rows[1]));
  EXPECT_TRUE(near(highlighted, over(theme_.accent(), 0.2, theme_.background()))) << describe(highlighted);
  EXPECT_FALSE(near(plain, over(theme_.accent(), 0.2, theme_.background()))) << describe(plain);
  // Together with the check above: the plain row has no tint at all, not just a different one.
  EXPECT_TRUE(near(plain, theme_.background())) << describe(plain);

  vm().setSessionViewMode(SessionViewMode::calendar);
  settle();
  EXPECT_EQ(text("monthTitle"), "December 2026");
  EXPECT_FALSE(one("nextMonthButton")->isEnabled());
  EXPECT_EQ(shown("calendarDay").size(), 31);
  // Monday leads although the fixture's locale is en_US, whose week starts on Sunday.
  EXPECT_EQ(texts("weekdayLabel"), QStringList({"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}));
  QQuickItem* today = nullptr;
  for (auto* cell : shown("calendarDay"))
    if (cell->property("day").toInt() == 16) today = cell;
  ASSERT_NE(today, nullptr);
  QStringList counts;
  // Cells without sessions may show a blank count, which is left out here.
  for (auto* c : shown("dayCount"))
    if (c->property("text").toString().trimmed() != "") counts.append(c->property("text").toString());
  EXPECT_EQ(counts, QStringList({"1", "2"})) << "the 3rd and the 16th";
  const QImage calendar = view_->grabWindow();
  keep(calendar, "browser-calendar");
  // Inside the selected cell's rounded background, clear of its two texts.
  const QPointF inside = today->mapToScene(QPointF(8, today->height() / 2));
  EXPECT_TRUE(near(pixel(calendar, inside), theme_.accent())) << describe(pixel(calendar, inside));
  // The first cell of the month, as a contrast: it is not selected and must not have the accent.
  const QPointF otherDay = shown("calendarDay")[0]->mapToScene(QPointF(8, 16));
  EXPECT_FALSE(near(pixel(calendar, otherDay), theme_.accent()));
}

// 1 November 2026 is a Sunday. With weeks starting on Monday that makes 6 blanks, 30 days and 6
// more blanks: 42 cells, or six rows of seven.
TEST_F(BrowserView, ASixRowMonthUnderBothChipRowsStaysAboveTheFooter) {
  auto s = f.session("Tagged", localTime(2026, 11, 3, 10));
  // A tag and a speaker name bring up both chip rows, which leaves the calendar the least room.
  s.tags = {"work"};
  s.speakerNames = {{0, "Ann"}};
  f.write(s);
  show();
  vm().setSessionViewMode(SessionViewMode::calendar);
  vm().setDisplayedMonth(localTime(2026, 11, 10, 12));
  settle();
  ASSERT_TRUE(spinUntil([&] { return shown("calendarDay").size() == 30; }));
  EXPECT_EQ(shown("calendarBlank").size(), 12) << "six before the 1st, six after the 30th";
  QQuickItem* grid = one("calendarGrid");
  QQuickItem* divider = one("footerDivider");
  ASSERT_TRUE(grid && divider);
  EXPECT_EQ(grid->height(), 212);
  // The y of the item's lower edge in the scene, so that items with different parents can be
  // compared.
  const auto bottomOf = [](QQuickItem* i) { return i->mapToScene(QPointF(0, i->height())).y(); };
  // The last row of cells lies inside the grid's frame.
  qreal lastCell = 0;
  for (auto* cell : shown("calendarDay")) lastCell = std::max(lastCell, bottomOf(cell));
  // Half a pixel of slack for cell heights that are not whole numbers.
  EXPECT_LE(lastCell, bottomOf(grid) + 0.5);
  EXPECT_LE(bottomOf(grid), divider->mapToScene(QPointF(0, 0)).y()) << "the grid never covers the footer";
  EXPECT_GT(view_->height(), 500) << "the popover grew for it";
  keep(view_->grabWindow(), "browser-six-row-month");

  vm().setSessionViewMode(SessionViewMode::list);
  settle();
  EXPECT_TRUE(spinUntil([&] {
    // Repeated in each round, because the smaller height is reported only after the layouts have
    // been worked out again, and one pass may set off another.
    polishAll(view_->contentItem());
    return view_->height() == 500;
  }))
      << "and returns in list mode: " << view_->rootObject()->property("neededHeight").toInt() << " browser "
      << one("browser")->implicitHeight() << " filter " << one("filterBar")->implicitHeight() << " empty "
      << one("emptyState")->implicitHeight();
}

}  // namespace
}  // namespace mirel::ui::popover
