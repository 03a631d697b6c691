// The Vocabulary, Video, Sessions and Tags tabs offscreen, read from the
// items a user sees: sections, rows, alerts and their buttons.
#include <gtest/gtest.h>

#include <QImage>
#include <QLocale>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "settings_fixture.h"
#include "support/offscreen_quick.h"
#include "support/quick_items.h"
#include "support/temp_env.h"
#include "ui/settings/sessions_tab_model.h"
#include "ui/settings/tag_list_model.h"
#include "ui/shared/qml_imports.h"

namespace mirel::ui::settings::test {
namespace {

namespace fs = std::filesystem;
namespace keys = common::keys;
using mirel::test::itemsNamed;
using session::Session;

// Drives the settings window's QML view as a user would and checks what the items show against the
// settings store and the session store. Tests first put settings and sessions in place, then
// show() builds the view model and the view and clicks a tab; after that items are found by object
// name, clicked or picked, and read back. Work passes both through the main queue and through Qt
// events, so settle() and the waits turn these over before results are read. The view holds a
// plain pointer to the view model, which fixes their order of destruction, and a Qt warning logged
// during a test fails it at the end.
class ContentTabViews : public SettingsFixture {
 protected:
  void SetUp() override {
    // Set before the first window exists, because Qt Quick picks its renderer once. The software
    // renderer lets grabWindow() return pixels without a graphics driver.
    qputenv("QT_QUICK_BACKEND", "software");
    mirel::test::offscreenApp();
    // Texts such as "500 chars" and the storage sizes are compared literally, so the machine's own
    // locale must not shape the numbers.
    QLocale::setDefault(QLocale::c());
    warnings_ = std::make_unique<mirel::test::QtWarnings>();
  }
  void TearDown() override {
    // The view goes while the view model it is bound to still lives; the other order would leave
    // bindings pointing at a destroyed object. The warnings are read after both, so one raised
    // during destruction counts too.
    view_.reset();
    window_.reset();
    EXPECT_TRUE(warnings_->all().empty()) << warnings_->first();
    warnings_.reset();
    transcript->reset();
  }
  void show(const char* tab) {
    window_ = makeWindow();
    view_ = std::make_unique<QQuickView>();
    shared::addImportPaths(*view_->engine());
    // Initial properties apply only when the root object is created, so they have to be in place
    // before setSource() loads it.
    view_->setInitialProperties({{"settings", QVariant::fromValue(window_.get())}});
    view_->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Mirel/Settings/SettingsView.qml")));
    ASSERT_EQ(view_->status(), QQuickView::Ready);
    view_->show();
    // The tab's id forms both object names: "video" gives the button "tab_video" and the page
    // "page_video".
    click(one((std::string("tab_") + tab).c_str()));
    ASSERT_EQ(window_->selectedTab(), tab);
    settle();
  }
  // The main queue and the window's events, including a statistics job.
  void settle() {
    // Queue jobs can post events and events can post jobs, so one pass could leave the second half
    // undone. The five rounds take at least 50 ms and wait for no particular result; tests that
    // need one poll for it with waitFor.
    for (int i = 0; i < 5; ++i) {
      queue->runPending();
      QTest::qWait(10);
    }
  }
  // Demands exactly one match and records a failure otherwise; with no match it returns null, with
  // several the first. Names like "sliderValue" or "picker" repeat across rows, so those lookups
  // pass the row as the item to search under.
  QQuickItem* one(const char* name, QQuickItem* under = nullptr) {
    auto items = itemsNamed(under ? under : view_->contentItem(), name);
    EXPECT_EQ(items.size(), 1) << name;
    return items.empty() ? nullptr : items.front();
  }
  QString text(const char* name, QQuickItem* under = nullptr) {
    QQuickItem* item = one(name, under);
    return item ? item->property("text").toString() : QString();
  }
  // Collects titles depth first, in child order. isVisible() is also false when an ancestor is
  // hidden, so a section inside a switched-off group is left out.
  std::vector<std::string> sections(const char* page) {
    std::vector<std::string> titles;
    // A std::function rather than auto, because the lambda has to name itself to recurse.
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (item->property("formSection").toBool() && item->isVisible()) {
        titles.push_back(item->property("title").toString().toStdString());
      }
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(one(page));
    return titles;
  }
  void click(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    // The mouse event is aimed at a window position, not at the item, so an item scrolled out of
    // view would never receive it.
    scrollTo(item);
    QTest::mouseClick(view_.get(), Qt::LeftButton, {},
                      item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    QCoreApplication::processEvents();
  }
  void scrollTo(QQuickItem* item) {
    // Climbs to the nearest enclosing flickable. The class is matched by name because Qt keeps its
    // header private. An item with none around it, having nothing to scroll, is left where it is.
    QQuickItem* flickable = item->parentItem();
    while (flickable && !flickable->inherits("QQuickFlickable")) flickable = flickable->parentItem();
    if (!flickable) return;
    // Sections just shown may still be laid out, which moves the item and changes the content
    // height, so each pass measures afresh. Fifty passes of two 10 ms waits make about a second.
    for (int attempt = 0; attempt < 50; ++attempt) {
      QTest::qWait(10);
      QQuickItem* content = flickable->property("contentItem").value<QQuickItem*>();
      const qreal y = item->mapToItem(content, QPointF(0, 0)).y();
      const qreal maxY = std::max<qreal>(0, flickable->property("contentHeight").toReal() - flickable->height());
      // Aims the item's top at the middle of the viewport, within the scroll range. With content
      // 1200 high, a viewport of 500 and the item at 1100, the target 850 is cut to 700. Content
      // that fits gives maxY 0 and stays put.
      flickable->setProperty("contentY", std::clamp<qreal>(y - flickable->height() / 2, 0, maxY));
      QTest::qWait(10);
      const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
      if (at.y() > 0 && at.y() < view_->height()) return;
    }
  }
  // The alert's own item (title, message and buttons live under it).
  QQuickItem* alert(const char* name) {
    // The dialog is looked up in the QObject tree, since itemsNamed searches only visual items.
    QObject* dialog = view_->rootObject()->findChild<QObject*>(name);
    EXPECT_NE(dialog, nullptr) << name;
    if (!dialog) return nullptr;
    auto* content = dialog->property("contentItem").value<QQuickItem*>();
    return content ? content->parentItem() : nullptr;
  }
  // "opened" turns true only once the opening transition has ended, so buttons are not clicked
  // while still moving. An alert that does not exist counts as closed.
  bool alertOpen(const char* name) {
    QObject* dialog = view_->rootObject()->findChild<QObject*>(name);
    return dialog && dialog->property("opened").toBool();
  }
  bool waitForAlert(const char* name, bool open) {
    // Polls for about a second at most; qWait() runs the event loop, which the transitions need to
    // advance.
    for (int i = 0; i < 100; ++i) {
      if (alertOpen(name) == open) return true;
      QTest::qWait(10);
    }
    return false;
  }
  // Chooses a picker row as the user's pick does.
  void pick(const char* picker, int row) {
    QQuickItem* combo = one("picker", one(picker));
    ASSERT_NE(combo, nullptr);
    // Only the signal is emitted and the combo's own index is left alone, so a changed text
    // afterwards shows that the choice went through the model and back.
    QMetaObject::invokeMethod(combo, "activated", Q_ARG(int, row));
    QCoreApplication::processEvents();
  }
  QImage grab() {
    QCoreApplication::processEvents();
    return view_->grabWindow();
  }

  // Declared before view_, so that implicit destruction, which runs in reverse order, also removes
  // the view first.
  std::unique_ptr<SettingsViewModel> window_;
  std::unique_ptr<QQuickView> view_;
  std::unique_ptr<mirel::test::QtWarnings> warnings_;
};

TEST_F(ContentTabViews, EachTabGrabsAt620By560) {
  seed("tagged", 1, {"work"});
  reopenStore();
  show("video");
  for (const char* tab : {"video", "vocabulary", "sessions", "tags"}) {
    click(one((std::string("tab_") + tab).c_str()));
    settle();
    EXPECT_TRUE(one((std::string("page_") + tab).c_str())->isVisible()) << tab;
    const QImage image = grab();
    EXPECT_EQ(image.size(), QSize(620, 560)) << tab;
    // Pictures are kept only when the variable names a folder; otherwise the test writes none.
    if (const char* keep = std::getenv("MIREL_SCREENSHOT_DIR")) {
      image.save(QString::fromUtf8(keep) + "/settings-" + tab + ".png");
    }
  }
}

TEST_F(ContentTabViews, VocabularySlidersStoreTheirGridAndResetKeepsTheText) {
  show("vocabulary");
  QQuickItem* length = one("lengthRow");
  QQuickItem* influence = one("influenceRow");
  EXPECT_EQ(text("sliderValue", length), "500 chars");
  EXPECT_EQ(text("sliderValue", influence), "Strong");
  // The strongest influence is the lowest temperature: the slider is full.
  EXPECT_EQ(one("slider", influence)->property("value").toDouble(), 0.5);

  // Setting "value" from code does not emit moved(), which Qt reserves for user interaction, so
  // the helper emits it to stand for a drag.
  auto move = [&](QQuickItem* row, double value) {
    QQuickItem* slider = one("slider", row);
    slider->setProperty("value", value);
    QMetaObject::invokeMethod(slider, "moved");
    QCoreApplication::processEvents();
  };
  move(length, 700);
  // Comparing the stored variant also pins its type: the slider works in doubles, yet the setting
  // must be kept as a 64-bit integer.
  EXPECT_EQ(store.storedValue(keys::maxVocabularyLength), base::SettingsStore::Value(std::int64_t{700}));
  EXPECT_EQ(text("sliderValue", length), "700 chars");
  move(influence, 0.35);
  // The slider runs against the temperature: 0.5 - 0.35 gives 0.15. In doubles that subtraction is
  // slightly off, so this exact comparison holds only if the value is rounded to twentieths before
  // it is stored.
  EXPECT_EQ(store.doubleValue(keys::vocabularyTemperature), 3 / 20.0);
  EXPECT_EQ(text("sliderValue", influence), "Medium");
  EXPECT_DOUBLE_EQ(one("slider", influence)->property("value").toDouble(), 0.35);
  move(influence, 0.0);
  EXPECT_EQ(text("sliderValue", influence), "Very Weak") << "the empty end is the weakest";

  QQuickItem* editor = one("vocabularyEditor");
  editor->setProperty("text", "Kubernetes\nMirel");
  EXPECT_EQ(store.string(keys::vocabularyPrompt), "Kubernetes\nMirel");
  // Reset puts the temperature back to 0 and the length to 500, while the typed text stays both in
  // the editor and in its setting.
  click(one("resetVocabularyButton"));
  EXPECT_EQ(store.doubleValue(keys::vocabularyTemperature), 0.0);
  EXPECT_EQ(store.integer(keys::maxVocabularyLength), 500);
  EXPECT_EQ(text("sliderValue", influence), "Strong");
  EXPECT_EQ(text("sliderValue", length), "500 chars");
  EXPECT_EQ(editor->property("text").toString(), "Kubernetes\nMirel");
}

TEST_F(ContentTabViews, VideoSectionsFollowTheSwitchesAndBothButtonsOpenTheSessionsFolder) {
  // 45 is not among the picker's rows. The picker then shows no choice, and merely displaying the
  // page must not overwrite the stored value.
  store.setInteger(keys::screenRecordingFrameRate, 45);
  show("video");
  EXPECT_EQ(sections("page_video"), (std::vector<std::string>{"Screen Recording", "Screenshot Series"}));
  click(one("screenRecordingSwitch"));
  click(one("screenshotSeriesSwitch"));
  EXPECT_EQ(sections("page_video"),
            (std::vector<std::string>{"Screen Recording", "Frame Rate", "Quality", "Storage", "Screenshot Series",
                                      "Interval", "Screenshot Storage"}));
  QQuickItem* frameRate = one("picker", one("frameRatePicker"));
  EXPECT_EQ(frameRate->property("currentIndex").toInt(), -1);
  EXPECT_EQ(frameRate->property("displayText").toString(), "");
  EXPECT_EQ(store.integer(keys::screenRecordingFrameRate), 45);
  EXPECT_EQ(one("picker", one("qualityPicker"))->property("currentText").toString(), "Medium (5 Mbps)");
  pick("frameRatePicker", 2);
  EXPECT_EQ(store.integer(keys::screenRecordingFrameRate), 60);
  EXPECT_EQ(frameRate->property("currentText").toString(), "60 FPS");

  click(one("openVideosFolderButton"));
  click(one("openScreenshotsFolderButton"));
  const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(sessionsFolder().string()));
  // Both buttons open the sessions folder itself, so the same URL is expected twice, one per
  // click.
  EXPECT_EQ(opener.urls, (std::vector<QUrl>{folder, folder}));
}

TEST_F(ContentTabViews, StatisticsRowsAndAHundredRedrawsThatListNoFolder) {
  std::vector<fs::path> videoFolders;
  for (int i = 0; i < 3; ++i) {
    seed("video " + std::to_string(i), i + 1, {}, [&](Session& s) {
      const fs::path folder = sessionsFolder() / s.id.toString() / "videos";
      fs::create_directories(folder);
      // The first session's clip ends in ".MP4" and is not counted as video, so three sessions
      // give "Sessions with video" 2: the match on the ending is case-sensitive.
      mirel::test::writeFile(folder / (i == 0 ? "clip.MP4" : "clip.mp4"), std::string(2000, 'v'));
      s.videoFolderPath = folder.string();
      videoFolders.push_back(folder);
    });
  }
  reopenStore();
  show("sessions");
  // The figures come from a job, so the first completed run is awaited before the rows are read.
  ASSERT_TRUE(waitFor([&] { return window_->sessions()->statisticsRuns() >= 1; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(text("totalSessionsValue"), "3");
  EXPECT_EQ(text("sessionsWithVideoValue"), "2");
  EXPECT_EQ(text("storageUsedValue"),
            QLocale::c().formattedDataSize(sessionStore->storageSize(), 2, QLocale::DataSizeSIFormat));

  // Redraws read the last figures: no folder is opened, no store walk starts.
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A watch on a folder reports opens and reads of the folder and of its direct entries. It is
  // added only after the first figures are in, so that job's own walk is not counted.
  for (const auto& folder : videoFolders) ASSERT_GE(inotify_add_watch(fd, folder.c_str(), IN_OPEN | IN_ACCESS), 0);
  ASSERT_GE(inotify_add_watch(fd, sessionsFolder().c_str(), IN_OPEN | IN_ACCESS), 0);
  const int lookups = folderLookups;
  for (int i = 0; i < 100; ++i) {
    one("page_sessions")->update();
    (void)grab();
  }
  char buffer[4096];
  // The descriptor is non-blocking: with no event pending read() returns -1, while even a single
  // event gives a positive count. A negative result therefore means silence.
  const ssize_t events = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  EXPECT_LT(events, 0) << "a redraw touched the sessions' folders";
  EXPECT_EQ(folderLookups, lookups);

  // A deletion (the oldest, one ".mp4"): the rows show the new figures
  // once the job has run.
  const int runs = window_->sessions()->statisticsRuns();
  // The run count is taken before the deletion, so a job that finishes quickly still counts as a
  // new run.
  sessionStore->deleteSession(sessionStore->sessions().back().id);
  ASSERT_TRUE(waitFor([&] { return window_->sessions()->statisticsRuns() > runs; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(text("totalSessionsValue"), "2");
  EXPECT_EQ(text("sessionsWithVideoValue"), "1");
  EXPECT_EQ(text("storageUsedValue"),
            QLocale::c().formattedDataSize(sessionStore->storageSize(), 2, QLocale::DataSizeSIFormat));
}

TEST_F(ContentTabViews, CleanUpNowSitsBetweenThePickerAndTheFolderButtonAndAsksFirst) {
  // The two ages lie on either side of the 30-day choice, so exactly one session, the one of 31
  // days, falls due.
  seed("29 days", 29);
  const Session old = seed("31 days", 31);
  reopenStore();
  // Zero means sessions are kept for good: the picker reads "Never" and there is nothing for the
  // button to clean up.
  store.setInteger(keys::sessionRetentionDays, 0);
  show("sessions");
  QQuickItem* cleanUp = one("cleanUpNowButton");
  EXPECT_FALSE(cleanUp->isVisible());
  EXPECT_EQ(one("picker", one("retentionPicker"))->property("currentText").toString(), "Never");
  pick("retentionPicker", 1);
  EXPECT_EQ(store.integer(keys::sessionRetentionDays), 7);
  EXPECT_TRUE(cleanUp->isVisible());
  QTest::qWait(50);  // the form lays the shown button out at the next polish
  auto top = [&](QQuickItem* item) { return item->mapToScene(QPointF(0, 0)).y(); };
  EXPECT_LT(top(one("retentionPicker")), top(cleanUp));
  EXPECT_LT(top(cleanUp), top(one("openStorageFolderButton")));

  pick("retentionPicker", 2);
  click(cleanUp);
  ASSERT_TRUE(waitForAlert("cleanUpAlert", true));
  EXPECT_EQ(text("alertMessage", alert("cleanUpAlert")),
            "This will permanently delete 1 sessions older than 30 days. This action cannot be undone.");
  // The button is searched for under its own alert, because the alerts share the names of their
  // parts.
  click(one("alertCancel", alert("cleanUpAlert")));
  ASSERT_TRUE(waitForAlert("cleanUpAlert", false));
  EXPECT_EQ(sessionStore->sessions().size(), 2u);
  click(cleanUp);
  ASSERT_TRUE(waitForAlert("cleanUpAlert", true));
  click(one("alertConfirm", alert("cleanUpAlert")));
  ASSERT_TRUE(waitForAlert("cleanUpAlert", false));
  EXPECT_EQ(sessionStore->sessions().size(), 1u);
  EXPECT_FALSE(listed(old.id));
}

TEST_F(ContentTabViews, DeleteAllSessionsIsRedAndAsksFirst) {
  seed("one", 1);
  const Session live = seed("live", 2);
  reopenStore();
  // Marks the second session as being recorded, so "all" in the alert covers 1 of the 2 and the
  // other is reported as kept.
  transcript->startSession(live.id);
  show("sessions");
  QQuickItem* button = one("deleteAllButton");
  scrollTo(button);
  QCoreApplication::processEvents();
  // The label's pixels that stand out from the background are red.
  QQuickItem* label = button->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(label, nullptr);
  const QImage image = grab();
  const QRectF box = label->mapRectToScene(QRectF(0, 0, label->width(), label->height()));
  // The background is sampled two pixels outside the label's top left corner, where no glyph
  // reaches.
  const QColor background = image.pixelColor(box.topLeft().toPoint() - QPoint(2, 2));
  int inked = 0, red = 0;
  for (int y = int(box.top()); y < int(box.bottom()); ++y) {
    for (int x = int(box.left()); x < int(box.right()); ++x) {
      const QColor c = image.pixelColor(x, y);
      // The three channel differences are summed. On (30,30,30) a pixel of (45,45,45) differs by
      // 45 and is skipped as background; (255,60,50) differs by 275, is counted, and is red as 255
      // exceeds both others by more than 40.
      if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
              std::abs(c.blue() - background.blue()) < 60) {
        continue;
      }
      ++inked;
      red += c.red() > c.green() + 40 && c.red() > c.blue() + 40;
    }
  }
  // Shows that a label was drawn at all, before the share of red is judged. With 100 inked pixels
  // at least 81 must be red, which leaves room for blended glyph edges.
  EXPECT_GT(inked, 20);
  EXPECT_GT(red, inked * 8 / 10) << red << " of " << inked;

  click(button);
  ASSERT_TRUE(waitForAlert("deleteAllAlert", true));
  EXPECT_EQ(text("alertMessage", alert("deleteAllAlert")),
            "This will permanently delete all 1 sessions. This action cannot be undone. 1 sessions being recorded or "
            "processed will be kept.");
  click(one("alertCancel", alert("deleteAllAlert")));
  ASSERT_TRUE(waitForAlert("deleteAllAlert", false));
  // Cancelling has to clear the model's flag as well as close the alert, since a second click must
  // be able to raise it again.
  EXPECT_FALSE(window_->property("showDeleteConfirmation").toBool());
  EXPECT_EQ(sessionStore->sessions().size(), 2u);
  click(button);
  ASSERT_TRUE(waitForAlert("deleteAllAlert", true));
  click(one("alertConfirm", alert("deleteAllAlert")));
  ASSERT_TRUE(waitForAlert("deleteAllAlert", false));
  ASSERT_EQ(sessionStore->sessions().size(), 1u);
  EXPECT_EQ(sessionStore->sessions()[0].id, live.id);
}

TEST_F(ContentTabViews, TagTextsShowLiterallyInTheRowsAndTheAlert) {
  seed("a", 1, {"<b>t</b>", "work"});
  seed("b", 2, {"work"});
  reopenStore();
  show("tags");
  EXPECT_EQ(one("tagsSection")->property("title").toString(), "Tags (2)");
  EXPECT_FALSE(one("tagsEmptyState")->isVisible());
  const auto rows = itemsNamed(view_->contentItem(), "tagRow");
  // Fatal on a mismatch, because the rows are indexed below. The tag with two sessions is expected
  // ahead of the one with a single session.
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(text("tagText", rows[0]), "work");
  EXPECT_EQ(text("tagCount", rows[0]), "2 sessions");
  EXPECT_EQ(text("tagText", rows[1]), "<b>t</b>");
  // Qt's default text format guesses at markup and would draw this tag as a bold "t", so plain
  // text has to be set explicitly.
  EXPECT_EQ(one("tagText", rows[1])->property("textFormat").toInt(), Qt::PlainText);
  EXPECT_EQ(text("tagCount", rows[1]), "1 session");

  click(one("deleteTagButton", rows[1]));
  ASSERT_TRUE(waitForAlert("deleteTagAlert", true));
  QQuickItem* message = one("alertMessage", alert("deleteTagAlert"));
  EXPECT_EQ(message->property("text").toString(),
            "This will remove the tag \"<b>t</b>\" from all sessions. This cannot be undone.");
  EXPECT_EQ(message->property("textFormat").toInt(), Qt::PlainText);
  click(one("alertConfirm", alert("deleteTagAlert")));
  ASSERT_TRUE(waitForAlert("deleteTagAlert", false));
  EXPECT_EQ(one("tagsSection")->property("title").toString(), "Tags (1)");

  // The button is looked up anew, as the earlier row items may have gone with the changed list.
  // One row is left, so the name is unique without a parent.
  click(one("deleteTagButton"));
  ASSERT_TRUE(waitForAlert("deleteTagAlert", true));
  click(one("alertConfirm", alert("deleteTagAlert")));
  ASSERT_TRUE(waitForAlert("deleteTagAlert", false));
  EXPECT_EQ(one("tagsSection")->property("title").toString(), "Tags (0)");
  EXPECT_TRUE(one("tagsEmptyState")->isVisible());
  EXPECT_TRUE(itemsNamed(view_->contentItem(), "tagRow").isEmpty());
}

}  // namespace
}  // namespace mirel::ui::settings::test
