// The transcript tab and the speaker sheets inside MenuBarView.qml on the
// offscreen platform, read from the items a user sees: single text, labelled
// rows, editing and both sheets load without a QML warning, outside text
// stays plain, and a grab shows labels only where the speaker changes.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickView>

#include "support/offscreen_quick.h"
#include "support/quick_items.h"
#include "transcript_editing_fixture.h"
#include "ui/shared/qml_imports.h"

namespace mirel::ui::popover {
namespace {

using test::SegmentSpec;
using None = std::optional<common::SpeakerId>;

// Loads MenuBarView.qml into a QQuickView around the fixture's view model and reads the items back
// by name. A test makes a session, builds the model, selects the session and calls show(); from
// then on it clicks, sends keys or calls the model, and settle() lets the scene catch up before
// anything is read. SetUp starts collecting Qt warnings before a view exists, and TearDown fails
// the test if one was printed by the time the view is gone.
class TranscriptViews : public testing::Test {
 protected:
  void SetUp() override {
    test::offscreenApp();
    warnings_ = std::make_unique<test::QtWarnings>();
  }
  void TearDown() override {
    // The view goes first, so that warnings printed while the QML items are destroyed are still
    // collected and checked on the next line.
    view_.reset();
    EXPECT_TRUE(warnings_->all().empty()) << warnings_->first();
    warnings_.reset();
  }
  void show() {
    auto& m = f.model ? *f.model : f.build();
    view_ = std::make_unique<QQuickView>();
    shared::addImportPaths(*view_->engine());
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(500, 600);
    // Has to come before setSource, which creates the root object: bindings on viewModel are
    // evaluated during that creation and would find nothing if it were set later.
    view_->setInitialProperties({{"viewModel", QVariant::fromValue(static_cast<QObject*>(&m))}});
    view_->setSource(QUrl("qrc:/qt/qml/Mirel/Popover/MenuBarView.qml"));
    ASSERT_TRUE(view_->errors().isEmpty()) << view_->errors().front().toString().toStdString();
    view_->show();
    settle();
  }
  void settle() {
    // Several rounds, because handling one event can post others, such as a layout after a binding
    // changed. Each round takes up to about 20 ms and ends early when nothing is pending, so the
    // whole stays near 160 ms at most.
    for (int n = 0; n < 8; ++n) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  QList<QQuickItem*> visibleNamed(const char* name) {
    QList<QQuickItem*> out;
    // isVisible() also turns false when an ancestor is hidden, so items inside a closed sheet or a
    // hidden tab are left out.
    for (auto* i : test::itemsNamed(view_->contentItem(), name))
      if (i->isVisible()) out.append(i);
    return out;
  }
  // Gives the first visible match, even when there are several, as with speaker labels. When there
  // is none it records a failure and returns null, so a caller that goes on to use the item
  // asserts it first.
  QQuickItem* one(const char* name) {
    const auto found = visibleNamed(name);
    EXPECT_FALSE(found.isEmpty()) << name;
    return found.isEmpty() ? nullptr : found[0];
  }
  void click(QQuickItem* i) {
    // The middle of the item in scene coordinates, which are also the window's own. Press and
    // release both go there, since a click needs the pair.
    const QPointF p = i->mapToScene(QPointF(i->width() / 2, i->height() / 2));
    QMouseEvent press(QEvent::MouseButtonPress, p, view_->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(view_.get(), &press);
    QMouseEvent release(QEvent::MouseButtonRelease, p, view_->mapToGlobal(p), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(view_.get(), &release);
    settle();
  }

  test::EditingFixture f;
  std::unique_ptr<QQuickView> view_;
  std::unique_ptr<test::QtWarnings> warnings_;
};

TEST_F(TranscriptViews, SingleTextAndItsEditorLoadCleanly) {
  auto s = f.make("A", {{"<b>x</b> said", 0, 0, 1}, {"more", 0, 1, 2}});
  f.build().setSelectedSession(s);
  show();
  auto* text = one("transcriptText");
  ASSERT_TRUE(text);
  // Both segments belong to speaker 0, so they show as one text joined by a space. The tags must
  // come through as typed characters, which the plain text format ensures.
  EXPECT_EQ(text->property("text").toString(), "<b>x</b> said more");
  EXPECT_EQ(text->property("textFormat").toInt(), Qt::PlainText);
  EXPECT_TRUE(visibleNamed("transcriptSegmentRow").isEmpty());
  click(one("editTranscriptButton"));
  EXPECT_TRUE(f.model->isEditingTranscript());
  auto* editor = one("transcriptFullTextEditor");
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->property("text").toString(), "<b>x</b> said more");
  ASSERT_TRUE(one("saveTranscriptEdits"));
}

TEST_F(TranscriptViews, RowsShowPlainTextAndTheSheetsOpen) {
  auto s = f.make("A", {{"<b>x</b>", 0, 0, 1}, {"two", 1, 1, 2}, {"three", 0, 2, 3}});
  f.store->updateSpeakerName(s.id, 1, "<i>y</i>");
  // The rename went to the store alone and s still holds the old names, so the session is loaded
  // again before it is selected.
  f.build().setSelectedSession(*f.store->loadSession(s.id));
  show();
  const auto rows = visibleNamed("transcriptSegmentRow");
  ASSERT_EQ(rows.size(), 3);
  const auto texts = visibleNamed("segmentText");
  ASSERT_EQ(texts.size(), 3);
  EXPECT_EQ(texts[0]->property("text").toString(), "<b>x</b>");
  EXPECT_EQ(texts[0]->property("textFormat").toInt(), Qt::PlainText);
  const auto labels = visibleNamed("speakerLabelText");
  ASSERT_EQ(labels.size(), 3);
  EXPECT_EQ(labels[1]->property("text").toString(), "[<i>y</i>]");
  EXPECT_EQ(labels[1]->property("textFormat").toInt(), Qt::PlainText);

  // Without a profile store the menu holds the rename entry only.
  auto* label = one("speakerLabel");
  click(label);
  // The menus are popups and not items in the visual tree, so they are looked up as child objects
  // of the label.
  auto* menu = label->findChild<QObject*>("speakerMenu");
  auto* change = label->findChild<QObject*>("changeSpeakerMenu");
  ASSERT_TRUE(menu && change);
  EXPECT_TRUE(menu->property("visible").toBool());
  EXPECT_EQ(menu->property("count").toInt(), 1);  // the "Change Speaker" submenu alone
  ASSERT_EQ(change->property("count").toInt(), 1);
  QQuickItem* entry = nullptr;
  QMetaObject::invokeMethod(change, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, 0));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->objectName(), "speakerMenuEntry:customName");
  EXPECT_EQ(entry->property("text").toString(), "Custom Name…");
  // Closes the submenu along with its parent, so that no open menu takes the input meant for the
  // sheets below.
  QMetaObject::invokeMethod(menu, "dismiss");
  settle();

  f.model->speakers()->beginRenameSpeaker(s.id, 0, "Speaker 1");
  settle();
  auto* field = one("renameSpeakerField");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->property("text").toString(), "Speaker 1");
  f.model->speakers()->cancelRenameSpeaker();
  f.model->speakers()->beginCreateVoiceProfile(s, 0);
  settle();
  ASSERT_TRUE(one("voiceProfileNameField"));
  EXPECT_EQ(one("voiceProfileSpeakerText")->property("text").toString(), "From Speaker 1 in this recording");
  f.model->speakers()->cancelCreateVoiceProfile();

  click(one("editTranscriptButton"));
  EXPECT_EQ(visibleNamed("segmentEditor").size(), 3);
}

TEST_F(TranscriptViews, LabelsAreDrawnOnlyAtAChangeOfSpeaker) {
  auto s = f.make("A", {{"first words", 0, 0, 1}, {"second words", 0, 1, 2}, {"third words", 1, 2, 3}});
  f.build().setSelectedSession(s);
  show();
  const auto rows = visibleNamed("transcriptSegmentRow");
  ASSERT_EQ(rows.size(), 3);
  const auto labels = visibleNamed("speakerLabelText");
  ASSERT_EQ(labels.size(), 2);
  const QImage grab = view_->grabWindow();
  const qreal dpr = grab.devicePixelRatio();
  // The grab is in device pixels, so scene positions are multiplied by the ratio. The sample lies
  // 4 units in from the second row's right edge, beyond its short text.
  const QColor background = grab.pixelColor((rows[1]->mapToScene(QPointF(rows[1]->width() - 4, 2)) * dpr).toPoint());
  // Counts the pixels in a scene rectangle that differ from the background. Zero means nothing is
  // drawn there.
  const auto inked = [&](QRectF scene) {
    int count = 0;
    for (int y = int(scene.top() * dpr); y < int(scene.bottom() * dpr); ++y)
      for (int x = int(scene.left() * dpr); x < int(scene.right() * dpr); ++x)
        if (grab.pixelColor(x, y) != background) ++count;
    return count;
  };
  const auto sceneRect = [](QQuickItem* i) { return i->mapRectToScene(QRectF(0, 0, i->width(), i->height())); };
  const QRectF first = sceneRect(labels[0]), third = sceneRect(labels[1]);
  EXPECT_GT(inked(first), 0);
  EXPECT_GT(inked(third), 0);
  // Where a label would stand on the second row: background only.
  auto* second = rows[1];
  const QRectF where(second->mapToScene(QPointF(0, 0)), first.size());
  // Checks the top 2 units alone. The row's own text starts at its top, as the last check shows,
  // so a strip of full label height would take in its letters.
  EXPECT_EQ(inked(QRectF(where.left(), where.top(), where.width(), 2)), 0);
  auto* secondText = visibleNamed("segmentText")[1];
  EXPECT_LT(std::abs(secondText->mapToScene(QPointF(0, 0)).y() - second->mapToScene(QPointF(0, 0)).y()), 1.0);
}

TEST_F(TranscriptViews, RenameSheetKeysAndSizes) {
  auto s = f.make("A", {{"one", 0, 0, 1}, {"two", 1, 1, 2}});
  f.build().setSelectedSession(s);
  show();
  auto* sheets = f.model->speakers();
  const auto key = [&](int k) {
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
    QCoreApplication::sendEvent(view_.get(), &press);
    QKeyEvent release(QEvent::KeyRelease, k, Qt::NoModifier);
    QCoreApplication::sendEvent(view_.get(), &release);
    settle();
  };
  // The sheet object exists while closed, so it can be found once here and asked later whether it
  // is visible.
  auto* popup = view_->rootObject()->findChild<QObject*>("renameSpeakerSheet");
  ASSERT_TRUE(popup);

  // Blanks: Return does nothing and the sheet stays.
  sheets->beginRenameSpeaker(s.id, 1, "Speaker 2");
  settle();
  EXPECT_EQ(popup->property("width").toInt(), 300);
  sheets->setRenameSpeakerName("   ");
  settle();
  key(Qt::Key_Return);
  EXPECT_TRUE(sheets->showRenameSpeakerSheet());
  // The sheet staying open isn't enough: no name may have reached the store either.
  EXPECT_TRUE(f.store->loadSession(s.id)->speakerNames.empty());
  // Escape cancels and clears.
  key(Qt::Key_Escape);
  EXPECT_FALSE(sheets->showRenameSpeakerSheet());
  EXPECT_EQ(sheets->renameSpeakerName(), "");
  EXPECT_FALSE(popup->property("visible").toBool());
  // Return saves a typed name, trimmed.
  sheets->beginRenameSpeaker(s.id, 1, "Speaker 2");
  settle();
  sheets->setRenameSpeakerName(" Ann ");
  settle();
  key(Qt::Key_Return);
  EXPECT_FALSE(sheets->showRenameSpeakerSheet());
  // The typed " Ann " is stored without its blanks, under speaker id 1, whose default label is
  // "Speaker 2".
  EXPECT_EQ(f.store->loadSession(s.id)->speakerNames.at(1), "Ann");

  auto* profile = view_->rootObject()->findChild<QObject*>("createVoiceProfileSheet");
  ASSERT_TRUE(profile);
  sheets->beginCreateVoiceProfile(s, 1);
  settle();
  EXPECT_EQ(profile->property("width").toInt(), 400);
  EXPECT_EQ(profile->property("height").toInt(), 350);
  sheets->cancelCreateVoiceProfile();
}

}  // namespace
}  // namespace mirel::ui::popover
