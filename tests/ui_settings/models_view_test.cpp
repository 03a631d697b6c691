// The Models tab, its rows, the add-custom-model sheet and the licence
// viewer in QML on the offscreen platform, read from the items a user sees.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <functional>

#include "common/model_licenses.h"
#include "common/third_party_notices.h"
#include "settings_fixture.h"
#include "support/offscreen_quick.h"
#include "support/quick_items.h"
#include "ui/settings/models_tab_model.h"
#include "ui/shared/qml_imports.h"
#include "ui/shared/theme.h"

// A QML module linked statically is registered only if something refers to its plugin class. These
// macros do that; without them the engines below could not resolve the module's types.
Q_IMPORT_QML_PLUGIN(Mirel_SharedPlugin)
Q_IMPORT_QML_PLUGIN(Mirel_SettingsPlugin)

namespace mirel::ui::settings::test {
namespace {

namespace fs = std::filesystem;
using mirel::test::itemsNamed;

// The dark scheme's accent, as the views draw it.
const QColor kAccent = shared::ThemePalette::dark().accent;

// Allows each channel a difference of up to 23, so blended or rounded pixels still count: with an
// accent red of 100, values from 77 to 123 pass. All three channels must match.
bool isAccent(QRgb pixel) {
  const QColor c(pixel);
  return std::abs(c.red() - kAccent.red()) < 24 && std::abs(c.green() - kAccent.green()) < 24 &&
         std::abs(c.blue() - kAccent.blue()) < 24;
}

// Runs the real settings page over the fixture's services and drives it with mouse and keys. A
// test first prepares the store, model folders and overrides, then calls show(), then finds items
// by name with one(), inRow() or popup() and acts through click() and type(), which settle the
// window before they return.
class ModelsViews : public SettingsFixture {
 protected:
  void SetUp() override {
    // Qt reads this when the first Quick window is made, so it has to be set before any view
    // exists. The software renderer needs no GPU, and grabWindow() still returns real pixels.
    qputenv("QT_QUICK_BACKEND", "software");
    mirel::test::offscreenApp();
    warnings_ = std::make_unique<mirel::test::QtWarnings>();
  }
  // The view goes before the view model, because its bindings point into window_; the other way
  // round they would be evaluated against a dead object. The warnings are checked last, so those
  // raised while the page is torn down count too.
  void TearDown() override {
    view_.reset();
    window_.reset();
    // This override outlives the test object, so it is cleared here, where it also runs after a
    // failed assertion has ended a test early.
    common::setThirdPartyNoticesCandidatesOverride(std::nullopt);
    EXPECT_TRUE(warnings_->all().empty()) << warnings_->first();
    warnings_.reset();
  }
  // Import paths and initial properties must be in place before setSource(), which loads and
  // creates the page at once. The page gets a plain pointer; window_ keeps the ownership. The tab
  // is selected after settingsOnAppear(), so the Models page is the last choice made.
  void show() {
    window_ = makeWindow();
    view_ = std::make_unique<QQuickView>();
    shared::addImportPaths(*view_->engine());
    view_->setInitialProperties({{"settings", QVariant::fromValue(window_.get())}});
    view_->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Mirel/Settings/SettingsView.qml")));
    ASSERT_EQ(view_->status(), QQuickView::Ready);
    view_->show();
    window_->settingsOnAppear();
    window_->selectTab("models");
    settle();
  }
  // Queued work can cause Qt events, and these can queue more work, so one pass is not enough.
  // Five rounds of both, with 5 ms of event handling each, take at least 25 ms.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      queue->runPending();
      QCoreApplication::processEvents();
      QTest::qWait(5);
    }
  }
  // Items of the window, popups included (they live on the overlay).
  QQuickItem* one(const char* name, QQuickWindow* in = nullptr) {
    // Without a window argument the search covers the settings window; pass the licence viewer to
    // look there. No match or a duplicate fails the test but does not stop it: the result is then
    // null or the first match.
    auto items = itemsNamed((in ? in : view_.get())->contentItem(), name);
    EXPECT_EQ(items.size(), 1) << name;
    return items.empty() ? nullptr : items.front();
  }
  // A dialog: a QObject of the page whose item lives on the overlay.
  QObject* popup(const char* name) {
    // A Quick Controls popup is not itself a QQuickItem, so the item search cannot find it; this
    // walks the QObject tree instead. value(0) gives null when nothing was found.
    auto found = view_->rootObject()->findChildren<QObject*>(QString::fromLatin1(name));
    EXPECT_EQ(found.size(), 1) << name;
    return found.value(0);
  }
  // Control names repeat in every row, so the row is found first, for example "modelRow_small" for
  // the id "small", and the control only inside it. A missing control gives null without a failure
  // of its own.
  QQuickItem* inRow(const QString& id, const char* name) {
    auto rows = itemsNamed(view_->contentItem(), ("modelRow_" + id).toUtf8().constData());
    EXPECT_EQ(rows.size(), 1) << id.toStdString();
    return rows.empty() ? nullptr : itemsNamed(rows.front(), name).value(0);
  }
  // Clicks the centre of the item. The position is mapped after scrollTo(), since scrolling moves
  // the item within the scene; a point taken earlier would hit whatever has moved there. The null
  // check has to come first, as scrollTo() dereferences the item.
  void click(QQuickItem* item, QQuickWindow* in = nullptr) {
    ASSERT_NE(item, nullptr);
    QQuickWindow* window = in ? in : view_.get();
    scrollTo(item);
    QTest::mouseClick(window, Qt::LeftButton, {}, item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    settle();
  }
  // Brings the item's centre into the window by moving the nearest Flickable above it. Items with
  // no such parent, and items of the licence viewer, are left where they are.
  void scrollTo(QQuickItem* item) {
    QQuickItem* flickable = item->parentItem();
    while (flickable && !flickable->inherits("QQuickFlickable")) flickable = flickable->parentItem();
    if (!flickable || item->window() != view_.get()) return;
    // The layout may still be changing, and with it the content height, so position and limit are
    // worked out afresh on each attempt until the centre is visible or 50 attempts are used up.
    for (int attempt = 0; attempt < 50; ++attempt) {
      QTest::qWait(10);
      QQuickItem* content = flickable->property("contentItem").value<QQuickItem*>();
      const qreal y = item->mapToItem(content, QPointF(0, 0)).y();
      // Content shorter than the view would give a negative limit, and std::clamp is undefined
      // when its upper bound is below its lower one.
      const qreal maxY = std::max<qreal>(0, flickable->property("contentHeight").toReal() - flickable->height());
      // Aims to put the item's top at half height. With the item at 900, a view 400 high and
      // content of 1000, the target 700 is cut to the limit of 600.
      flickable->setProperty("contentY", std::clamp<qreal>(y - flickable->height() / 2, 0, maxY));
      QTest::qWait(10);
      const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
      if (at.y() > 0 && at.y() < view_->height()) return;
    }
  }
  // Replaces the field's text rather than adding to it: selectAll and Delete clear what is there,
  // so a test can type into the same field twice.
  void type(QQuickItem* field, const QString& text) {
    ASSERT_NE(field, nullptr);
    click(field);
    field->forceActiveFocus();
    QMetaObject::invokeMethod(field, "selectAll");
    QTest::keyClick(view_.get(), Qt::Key_Delete);
    // The key is passed as a Latin-1 character, so the text must stay within that range;
    // toLatin1() turns anything else into 0.
    for (QChar c : text) QTest::keyClick(view_.get(), c.toLatin1());
    settle();
  }
  // The viewer is a top-level window, so it is not among the items of view_ and is found by its
  // title. A closed window can stay in Qt's list while hidden, hence the visibility test; null
  // means that the viewer is closed.
  QQuickWindow* licenceWindow() {
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
      if (w->title() == "Model Licenses & Notices" && w->isVisible()) return qobject_cast<QQuickWindow*>(w);
    }
    return nullptr;
  }
  // A config.json with an empty object is enough for the row to appear as downloaded. The tests
  // call this before show() and keep the returned path to check what a deletion removes.
  fs::path installWhisper(const std::string& id) {
    const fs::path folder = home.dataHome() / "Mirel/models/mlx-community/whisper" / id;
    mirel::test::writeFile(folder / "config.json", "{}");
    return folder;
  }

  // The page holds a plain pointer to this object, so it has to outlive view_.
  std::unique_ptr<SettingsViewModel> window_;
  std::unique_ptr<QQuickView> view_;
  std::unique_ptr<mirel::test::QtWarnings> warnings_;
};

// One row per state, as the user sees its trailing controls.
TEST_F(ModelsViews, ARowShowsWhatItsStateAllows) {
  struct Case {
    const char* what;
    bool downloaded, downloading, selected, trash;
    double progress;
    std::vector<std::string> visible;
  };
  const std::vector<Case> cases = {
      {"downloading beats downloaded", true, true, false, true, 0.427, {"downloadBar", "downloadPercent"}},
      {"not downloaded", false, false, false, true, 0, {"downloadButton"}},
      {"downloaded", true, false, false, true, 0, {"selectButton", "trashButton"}},
      {"active", true, false, true, true, 0, {"activeMark", "trashButton"}},
      {"none or voxtral, active", true, false, true, false, 0, {"activeMark"}},
      {"none or voxtral", true, false, false, false, 0, {"selectButton"}},
  };
  // Names are collected in this order and the vectors are compared whole, so each expected list
  // above has to follow it. The comparison also proves that the controls not listed are hidden.
  const std::vector<std::string> controls = {"downloadBar",  "downloadPercent", "downloadButton",
                                             "selectButton", "activeMark",      "trashButton"};
  QQmlEngine engine;
  shared::addImportPaths(engine);
  // The component is loaded once and makes a new row for each case, so no state carries over from
  // one case to the next. The caller owns each row, hence the unique_ptr.
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Mirel/Settings/ModelRow.qml")));
  for (const auto& c : cases) {
    std::unique_ptr<QObject> object(component.createWithInitialProperties(
        {{"modelId", "base"}, {"name", "Whisper Base"}, {"isDownloaded", c.downloaded},
         {"isDownloading", c.downloading}, {"isSelected", c.selected}, {"showsTrash", c.trash},
         {"downloadProgress", c.progress}, {"progressText", "42%"}}));
    ASSERT_TRUE(object) << component.errorString().toStdString();
    auto* row = qobject_cast<QQuickItem*>(object.get());
    std::vector<std::string> shown;
    for (const auto& name : controls) {
      QQuickItem* item = itemsNamed(row, name.c_str()).value(0);
      // A control that does not exist at all must fail here; otherwise it would pass for a hidden
      // one.
      ASSERT_NE(item, nullptr) << name;
      // isVisible() takes the parents into account, so a control inside a hidden group does not
      // count as shown.
      if (item->isVisible()) shown.push_back(name);
    }
    EXPECT_EQ(shown, c.visible) << c.what;
  }
}

// Draws one row alone on black and measures the accent along the bar's middle line, so the filled
// length is checked in the picture and not just as a property.
TEST_F(ModelsViews, TheBarsAccentReachesItsProgressAndNoFurther) {
  store.setString(common::keys::selectedModel, "none");
  QQuickView view;
  shared::addImportPaths(*view.engine());
  view.setInitialProperties({{"modelId", "base"}, {"name", "Whisper Base"}, {"isDownloaded", false},
                             {"isDownloading", true}, {"downloadProgress", 0.427}, {"progressText", "42%"}});
  view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Mirel/Settings/ModelRow.qml")));
  ASSERT_EQ(view.status(), QQuickView::Ready);
  view.resize(500, 40);
  view.setColor(Qt::black);
  view.show();
  QTest::qWait(20);
  QQuickItem* bar = itemsNamed(view.rootObject(), "downloadBar").value(0);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(itemsNamed(view.rootObject(), "downloadPercent").value(0)->property("text").toString(), "42%");
  const QImage image = view.grabWindow();
  // Pictures are kept only when the variable is set, and no check depends on them. save() does not
  // create the folder, so it has to exist.
  if (const char* keep = std::getenv("MIREL_SCREENSHOT_DIR")) image.save(QString::fromUtf8(keep) + "/model-row-bar.png");
  // Scene coordinates are used directly as pixel positions in the image, which needs a scale of
  // one pixel per unit.
  const QPointF origin = bar->mapToScene(QPointF(0, bar->height() / 2));
  const int y = qRound(origin.y());
  const int left = qRound(origin.x());
  const int width = qRound(bar->width());
  // Offset of the rightmost accent pixel from the bar's left edge; -1 means that none was found.
  int last = -1;
  for (int x = left; x < left + width; ++x) {
    if (isAccent(image.pixel(x, y))) last = x - left;
  }
  ASSERT_GE(last, 0) << "no accent in the bar";
  // Adding 1 turns the offset into a length. A bar 200 wide should be filled to 85.4, so with the
  // tolerance of 3 the last offset may lie between 82 and 87.
  EXPECT_NEAR(last + 1, 0.427 * width, 3.0) << "bar width " << width;
  for (int x = left + last + 1; x < left + width; ++x) EXPECT_FALSE(isAccent(image.pixel(x, y))) << x - left;
}

TEST_F(ModelsViews, TheTabListsTheCatalogueAndCustomNamesArePlainText) {
  installWhisper("small");
  store.setString(common::keys::selectedModel, "small");
  // Tags in the name and the repository make the difference visible: a text item that detects rich
  // text would swallow them, while plain text shows them as typed.
  models->saveCustomModels({{"custom-0000beef", "<b>m</b>", "org/<i>r</i>", "v", "Unknown", std::nullopt}});
  show();
  EXPECT_TRUE(one("page_models")->isVisible());
  // The custom model saved above must not add to this number, which covers the built-in rows only.
  EXPECT_EQ(itemsNamed(one("builtInRows")->parentItem(), "modelName").size(), 12);
  QQuickItem* name = inRow("custom-0000beef", "modelName");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->property("text").toString(), "<b>m</b>");
  EXPECT_EQ(name->property("textFormat").toInt(), Qt::PlainText);
  EXPECT_EQ(inRow("custom-0000beef", "modelDescription")->property("text").toString(), "org/<i>r</i>");
  EXPECT_TRUE(inRow("custom-0000beef", "downloadButton")->isVisible());
  EXPECT_TRUE(inRow("small", "activeMark")->isVisible());
  // These two entries have no files that could be deleted from here, so they offer no trash button
  // even though they can be selected.
  EXPECT_FALSE(inRow("none", "trashButton")->isVisible());
  EXPECT_FALSE(inRow("voxtral", "trashButton")->isVisible());
  EXPECT_TRUE(inRow("small", "trashButton")->isVisible());
  EXPECT_EQ(inRow("small", "modelName")->property("font").value<QFont>().weight(), QFont::DemiBold);
  if (const char* keep = std::getenv("MIREL_SCREENSHOT_DIR")) {
    view_->grabWindow().save(QString::fromUtf8(keep) + "/settings-models-tab.png");
  }

  // A click on the row of a model that is not downloaded does nothing; on a downloaded one it selects.
  click(inRow("base", "modelDescription"));
  EXPECT_EQ(store.string(common::keys::selectedModel), "small");
  click(inRow("none", "modelDescription"));
  EXPECT_EQ(store.string(common::keys::selectedModel), "none");
  EXPECT_TRUE(inRow("none", "activeMark")->isVisible());
  // Losing the selection does not change that the model is downloaded, so its row goes back to
  // offering the choice.
  EXPECT_TRUE(inRow("small", "selectButton")->isVisible());
}

TEST_F(ModelsViews, TheTrashButtonAsksAndOnlyDeleteRemoves) {
  const fs::path folder = installWhisper("small");
  store.setString(common::keys::selectedModel, "none");
  show();
  click(inRow("small", "trashButton"));
  // The same dialog object serves both rounds, so the pointer stays valid after the first close.
  QObject* dialog = popup("deleteModelConfirmation");
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->property("visible").toBool());
  EXPECT_EQ(dialog->property("title").toString(), "Delete Model?");
  EXPECT_EQ(one("deleteModelMessage")->property("text").toString(),
            "This will delete the downloaded files of Whisper Small. You can download it again later.");
  click(one("cancelDeleteModel"));
  EXPECT_FALSE(dialog->property("visible").toBool());
  // Cancelling must leave the disk alone, which a check of the dialog by itself would not show.
  EXPECT_TRUE(fs::exists(folder / "config.json"));

  click(inRow("small", "trashButton"));
  EXPECT_TRUE(dialog->property("visible").toBool());
  click(one("confirmDeleteModel"));
  EXPECT_FALSE(dialog->property("visible").toBool());
  // The whole model folder has to be gone, not just its config.json; the row then offers the
  // download again.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(inRow("small", "downloadButton")->isVisible());
  EXPECT_FALSE(window_->showError());
}

TEST_F(ModelsViews, TheSheetInBothModesAddsALocalFolderOnlyWithItsConfig) {
  const fs::path empty = home.root() / "empty";
  const fs::path good = home.root() / "good";
  fs::create_directories(empty);
  mirel::test::writeFile(good / "config.json", "{}");
  show();
  click(one("addCustomModel"));
  QObject* sheet = popup("addCustomModelSheet");
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(sheet->property("visible").toBool());
  EXPECT_EQ(sheet->property("height").toReal(), 370);
  EXPECT_FALSE(one("addModelButton")->isEnabled());
  EXPECT_TRUE(one("repoIdField")->isVisible());
  if (const char* keep = std::getenv("MIREL_SCREENSHOT_DIR")) {
    view_->grabWindow().save(QString::fromUtf8(keep) + "/settings-add-model-hub.png");
  }
  // Filled in hub mode on purpose: the switch to a local folder has to work with a repository id
  // already entered.
  type(one("repoIdField"), "org/repo");

  click(one("source_LocalFolder"));
  EXPECT_EQ(sheet->property("height").toReal(), 320);
  EXPECT_FALSE(one("repoIdField")->isVisible());
  EXPECT_EQ(one("localCaption")->property("text").toString(),
            "The folder must contain config.json, tokenizer.json and MLX Whisper weights (model.safetensors, weights.safetensors or weights.npz).");
  type(one("displayNameField"), "Local");
  type(one("localPathField"), QString::fromStdString(empty.string()));
  // A name and a path are enough to enable the button. The folder's content is checked only when
  // it is clicked, which is why the empty folder gets this far.
  EXPECT_TRUE(one("addModelButton")->isEnabled());
  click(one("addModelButton"));
  // A rejected folder keeps the sheet open with its input. Below only the path is typed again, and
  // the new row still carries the name "Local".
  EXPECT_TRUE(sheet->property("visible").toBool());
  QQuickItem* error = one("sheetError");
  EXPECT_TRUE(error->isVisible());
  EXPECT_EQ(error->property("text").toString(), "Invalid model folder. The folder must contain a config.json file.");
  if (const char* keep = std::getenv("MIREL_SCREENSHOT_DIR")) {
    view_->grabWindow().save(QString::fromUtf8(keep) + "/settings-add-model-local.png");
  }

  type(one("localPathField"), QString::fromStdString(good.string()));
  click(one("addModelButton"));
  EXPECT_FALSE(sheet->property("visible").toBool());
  const auto list = models->loadCustomModels();
  ASSERT_EQ(list.size(), 1u);
  // The id is made when the model is added, so it has to be read back before the row can be found.
  const QString id = QString::fromStdString(list[0].id);
  EXPECT_EQ(inRow(id, "modelName")->property("text").toString(), "Local");
  EXPECT_EQ(inRow(id, "modelDescription")->property("text").toString(), "Local model");
  EXPECT_EQ(inRow(id, "modelSize")->property("text").toString(), "Local");
  EXPECT_TRUE(inRow(id, "selectButton")->isVisible());

  // The next opening starts afresh, on the hub.
  click(one("addCustomModel"));
  EXPECT_TRUE(sheet->property("visible").toBool());
  EXPECT_EQ(sheet->property("height").toReal(), 370);
  EXPECT_EQ(one("displayNameField")->property("text").toString(), "");
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  settle();
  // A close by Escape has to reach the view model's flag as well, not only the sheet on screen.
  EXPECT_FALSE(window_->property("showAddCustomModelSheet").toBool());
}

// "Browse..." opens Qt Quick's FolderDialog on the settings window; its
// answer fills the path and the empty name, a cancel changes nothing.
TEST_F(ModelsViews, BrowseOpensTheFolderDialogOnTheWindow) {
  show();
  click(one("addCustomModel"));
  click(one("source_LocalFolder"));
  auto dialogs = [&] {
    QList<QObject*> out;
    for (QObject* o : view_->findChildren<QObject*>()) {
      // The dialog's C++ class is private to Qt, so it is recognised by its class name. The search
      // is repeated after each click, since opening may create the object.
      if (QByteArray(o->metaObject()->className()) == "QQuickFolderDialog") out << o;
    }
    return out;
  };
  click(one("browseButton"));
  QList<QObject*> open = dialogs();
  ASSERT_EQ(open.size(), 1);
  QObject* dialog = open.front();
  EXPECT_TRUE(dialog->property("visible").toBool());
  EXPECT_EQ(dialog->property("parentWindow").value<QWindow*>(), view_.get());
  EXPECT_NE(dialog->property("title").toString().indexOf("config.json"), -1);
  // The answer is given through the dialog's property and slot instead of its own controls. The
  // folder need not exist, as nothing here reads it.
  dialog->setProperty("selectedFolder", QUrl::fromLocalFile("/srv/models/whisper-legal"));
  QMetaObject::invokeMethod(dialog, "accept");
  settle();
  EXPECT_EQ(one("localPathField")->property("text").toString(), "/srv/models/whisper-legal");
  // The name field was still empty, so it takes the last part of the path.
  EXPECT_EQ(one("displayNameField")->property("text").toString(), "whisper-legal");

  click(one("browseButton"));
  open = dialogs();
  // Whether the first dialog object is kept or a new one is made does not matter here, so the last
  // one found is used.
  ASSERT_GE(open.size(), 1);
  QMetaObject::invokeMethod(open.back(), "reject");
  settle();
  EXPECT_EQ(one("localPathField")->property("text").toString(), "/srv/models/whisper-legal");
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  settle();
}

TEST_F(ModelsViews, TheNoticesShowTheFirstReadableCandidateOrTheFallback) {
  mirel::test::TempDir dir;
  // In UTF-8 the byte E9 opens a sequence of three bytes, but the file ends there, so this
  // candidate exists and can be opened yet is not valid text.
  mirel::test::writeFile(dir.path() / "latin1.txt", "Caf\xe9");
  mirel::test::writeFile(dir.path() / "good.txt", "Library: <b>Qt</b>");
  // The order matters: the missing file and the undecodable one come first, so the good text
  // appears only if both are passed over.
  common::setThirdPartyNoticesCandidatesOverride(
      std::vector<fs::path>{dir.path() / "missing.txt", dir.path() / "latin1.txt", dir.path() / "good.txt"});
  show();
  EXPECT_FALSE(one("noticesScroll")->isVisible());
  click(one("noticesDisclosure"));
  EXPECT_TRUE(one("noticesScroll")->isVisible());
  EXPECT_EQ(one("noticesText")->property("text").toString(), "Library: <b>Qt</b>");
  EXPECT_LE(one("noticesScroll")->height(), 400);

  common::setThirdPartyNoticesCandidatesOverride(std::vector<fs::path>{dir.path() / "latin1.txt"});
  // The first click closes the section and the second opens it again. The changed candidates show
  // only because opening looks the text up anew.
  click(one("noticesDisclosure"));
  click(one("noticesDisclosure"));
  EXPECT_EQ(one("noticesText")->property("text").toString(), "Software notices unavailable. Please reinstall Mirel.");
}

// A notice line longer than the view, a URL among it, is wrapped inside the
// view, clear of its scroll bar: nothing is cut off at the right.
TEST_F(ModelsViews, LongNoticeLinesWrapInsideTheView) {
  mirel::test::TempDir dir;
  std::string longLine = "Source: https://example.org/";
  // Forty segments give a run of more than 1000 characters without a space, so a view that broke
  // lines only at spaces would overflow.
  for (int i = 0; i < 40; ++i) longLine += "very-long-path-segment-" + std::to_string(i) + "/";
  longLine += " and the words of a licence that run on well past the width of the settings window";
  mirel::test::writeFile(dir.path() / "notices.txt", longLine);
  common::setThirdPartyNoticesCandidatesOverride(std::vector<fs::path>{dir.path() / "notices.txt"});
  show();
  click(one("noticesDisclosure"));
  settle();
  QQuickItem* scroll = one("noticesScroll");
  QQuickItem* text = one("noticesText");
  EXPECT_GT(text->property("lineCount").toInt(), 2);
  EXPECT_LE(text->width(), scroll->property("availableWidth").toReal()) << "the text fits the view's own width";
  // contentWidth is the width of the laid-out text and can exceed the item when a line fails to
  // break. With a width of 400 and paddings of 4 and 16, up to 381 passes; the extra 1 allows for
  // rounding.
  EXPECT_LE(text->property("contentWidth").toReal(),
            text->width() - text->property("leftPadding").toReal() - text->property("rightPadding").toReal() + 1);
  EXPECT_GT(text->property("rightPadding").toReal(), 0) << "clear of the always-shown scroll bar";
  common::setThirdPartyNoticesCandidatesOverride(std::nullopt);
}

TEST_F(ModelsViews, TheViewerIsItsOwnWindowThatStartsOnWhisperAndEscapeCloses) {
  show();
  click(one("viewModelLicenses"));
  QQuickWindow* viewer = licenceWindow();
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(viewer->size(), QSize(920, 660));
  EXPECT_EQ(viewer->transientParent(), view_.get());
  EXPECT_EQ(viewer->modality(), Qt::ApplicationModal);
  QTest::qWait(30);
  EXPECT_EQ(one("entryName", viewer)->property("text").toString(), "Whisper");
  EXPECT_EQ(one("documentPicker", viewer)->property("currentText").toString(), "Whisper-NOTICE.txt");
  // The expected text comes from the installed file itself, so a change in the notice's wording
  // does not break the test.
  const std::string notice = mirel::test::readFile(common::ModelLicenses::licenseDirectory() / "Whisper-NOTICE.txt");
  EXPECT_EQ(one("documentText", viewer)->property("text").toString().toStdString(), notice);
  EXPECT_EQ(one("documentText", viewer)->property("textFormat").toInt(), Qt::PlainText);

  // Text pixels in the document area: more than one colour inside it.
  const QImage image = viewer->grabWindow();
  EXPECT_EQ(image.size(), QSize(920, 660));
  if (const char* keep = std::getenv("MIREL_SCREENSHOT_DIR")) image.save(QString::fromUtf8(keep) + "/model-licenses.png");
  QQuickItem* area = one("documentScroll", viewer);
  // The rectangle is drawn in on all sides, most on the right, so that what lies along the area's
  // edges is not counted as text.
  const QRect rect = area->mapRectToScene(QRectF(0, 0, area->width(), area->height())).toRect().adjusted(14, 14, -20, -14);
  // This pixel must fall on blank background, because every other one is compared with it.
  const QColor background(image.pixel(rect.topLeft() + QPoint(2, 150)));
  int text = 0;
  for (int y = rect.top(); y < rect.bottom(); y += 2) {
    for (int x = rect.left(); x < rect.right(); x += 2) {
      const QColor c(image.pixel(x, y));
      // Lightness runs from 0 to 255, so a gap above 60 leaves out faint shading. Every second
      // pixel in both directions is read, so 200 hits stand for roughly 800 pixels.
      if (std::abs(c.lightness() - background.lightness()) > 60) ++text;
    }
  }
  EXPECT_GT(text, 200) << "no text drawn in the document area";

  // The viewer is passed twice: once to find the entry in it, and once to send the click to it.
  click(one("licenseEntry_diarization", viewer), viewer);
  EXPECT_EQ(one("entryName", viewer)->property("text").toString(), "Speaker Diarization");
  EXPECT_EQ(one("documentPicker", viewer)->property("currentText").toString(), "Diarization-NOTICE.txt");
  click(one("licenseEntry_llama", viewer), viewer);
  EXPECT_EQ(one("documentPicker", viewer)->property("currentText").toString(), "Notice");
  click(one("licenseEntry_whisper", viewer), viewer);
  // Emits the picker's signal by hand, as a choice of its second item would. The signal alone does
  // not move the index, so the new text proves that the handler took the choice over.
  QMetaObject::invokeMethod(one("documentPicker", viewer), "activated", Q_ARG(int, 1));
  settle();
  EXPECT_EQ(one("documentPicker", viewer)->property("currentText").toString(), "Whisper-MIT.txt");
  // A click on the entry already selected must not throw the chosen document back to the first
  // one.
  click(one("licenseEntry_whisper", viewer), viewer);
  EXPECT_EQ(one("documentPicker", viewer)->property("currentText").toString(), "Whisper-MIT.txt");

  QTest::keyClick(viewer, Qt::Key_Escape);
  settle();
  EXPECT_EQ(licenceWindow(), nullptr);
  EXPECT_FALSE(window_->property("showModelLicenses").toBool());

  // The viewer was closed with the MIT text chosen, so seeing the notice again proves that each
  // opening starts from the beginning.
  click(one("viewModelLicenses"));
  viewer = licenceWindow();
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(one("entryName", viewer)->property("text").toString(), "Whisper");
  EXPECT_EQ(one("documentPicker", viewer)->property("currentText").toString(), "Whisper-NOTICE.txt");
  click(one("licensesDone", viewer), viewer);
  EXPECT_EQ(licenceWindow(), nullptr);
}

TEST_F(ModelsViews, AMissingLicenceFolderShowsTheFallbackBesideTheEntries) {
  mirel::test::TempDir dir;
  // The folder is never created, so no document can be read. It is set before show() so that the
  // first lookup already meets it.
  common::ModelLicenses::setLicenseDirectoryOverride(dir.path() / "gone");
  show();
  click(one("viewModelLicenses"));
  QQuickWindow* viewer = licenceWindow();
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(one("documentText", viewer)->property("text").toString(),
            "License document unavailable. Please reinstall Mirel.");
  EXPECT_EQ(one("entryName", viewer)->property("text").toString(), "Whisper");
  // Names and attributions do not depend on the folder, so they have to stay filled while the
  // documents fall back.
  EXPECT_FALSE(one("entryAttribution", viewer)->property("text").toString().isEmpty());
  click(one("licenseEntry_qwen", viewer), viewer);
  EXPECT_EQ(one("documentText", viewer)->property("text").toString(),
            "License document unavailable. Please reinstall Mirel.");
  EXPECT_EQ(one("entryName", viewer)->property("text").toString(), "Qwen 2.5 (7B and 1.5B)");
  // TearDown() clears only the override for the notices, so this one is put back here for the
  // tests that read the real licence folder.
  common::ModelLicenses::setLicenseDirectoryOverride(std::nullopt);
  QTest::keyClick(viewer, Qt::Key_Escape);
  settle();
}

}  // namespace
}  // namespace mirel::ui::settings::test
