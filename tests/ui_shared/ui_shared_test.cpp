/*
 * Exercises the pieces the views share: icon lookup and recolouring, themed icon addresses, the
 * hand-over of a settings tab, the refusal of URL schemes, the language rows and the picker that
 * shows them. Tests that draw or open windows call app() first, because Qt's images, plugins and
 * windows rely on a QGuiApplication. Tests of log output create their LogCapture before the object
 * that logs. The picker test loads QML into a view, finds items by object name, and fails on any
 * Qt warning gathered while the view lived.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "common/constants.h"
#include "support/offscreen_quick.h"
#include "support/quick_items.h"
#include "ui/shared/icons.h"
#include "ui/shared/language_options.h"
#include "ui/shared/qml_imports.h"
#include "ui/shared/settings_opener.h"
#include "ui/shared/theme.h"
#include "ui/shared/url_opener.h"

// The picker's QML imports Mirel.Shared. A static plugin is registered only when something refers
// to it, which this macro does; it stands outside every namespace because the symbol it declares
// is a global one.
Q_IMPORT_QML_PLUGIN(Mirel_SharedPlugin)

namespace mirel::ui::shared {
namespace {

QGuiApplication& app() { return test::offscreenApp(); }

TEST(Icons, EverySymbolTheViewsUseResolvesToAnImage) {
  app();
  for (const char* symbol :
       {"mic.fill", "speaker.wave.2.fill", "mic.badge.plus", "square.and.pencil", "square.and.arrow.down",
        "chevron.down", "stop.circle.fill", "record.circle", "waveform", "waveform.circle.fill",
        "arrow.down.circle", "ellipsis.circle", "exclamationmark.triangle"}) {
    // Being found is not enough: a file that cannot be decoded would pass hasIcon, so the picture
    // is loaded as well. QImage takes the resource path, QML the qrc URL, hence both forms are
    // checked.
    EXPECT_TRUE(hasIcon(symbol)) << symbol;
    QImage image(iconPath(symbol));
    EXPECT_FALSE(image.isNull()) << symbol << " from " << iconPath(symbol).toStdString();
    EXPECT_EQ(iconUrl(symbol).scheme(), "qrc") << symbol;
  }
}

TEST(Icons, SvgIsPreferredAndUnknownOrPathLikeNamesFindNothing) {
  app();
  EXPECT_TRUE(iconPath("mic.fill").endsWith(".svg"));
  EXPECT_TRUE(iconPath("waveform").endsWith(".png"));
  EXPECT_FALSE(hasIcon("no.such.symbol"));
  // Joined to a folder as it stands, this name could lead back to the waveform picture that does
  // exist. The miss shows that such names are not followed.
  EXPECT_FALSE(hasIcon("../icons/waveform"));
  EXPECT_TRUE(iconUrl("../icons/waveform").isEmpty());
  Theme theme;
  // The scheme is part of the address, so QML's image cache keeps the dark and light drawings
  // apart and a change of theme asks for a new picture.
  EXPECT_EQ(theme.icon("record.circle", true), QUrl("image://mirel-icon/dark/record.circle"));
  EXPECT_EQ(theme.icon("record.circle", false), QUrl("image://mirel-icon/light/record.circle"));
  EXPECT_EQ(theme.icon("waveform", false), iconUrl("waveform")) << "a PNG is drawn as it is";
  EXPECT_TRUE(theme.icon("../icons/waveform", true).isEmpty());
}

// A symbol drawn for a scheme has that scheme's colours: white strokes are
// the primary text, the system blue the accent; the shape stays.
TEST(Icons, EachSchemeDrawsTheSymbolInItsOwnColours) {
  app();
  for (const bool dark : {true, false}) {
    const ThemePalette& p = ThemePalette::of(dark);
    for (const auto& [symbol, expected] : {std::pair{"mic", p.primaryText}, std::pair{"record.circle", p.accent}}) {
      const QImage image = themedIconImage(symbol, dark, QSize(32, 32));
      ASSERT_FALSE(image.isNull()) << symbol;
      // Counts the solid pixels and those of the expected colour; the two must come out equal, so
      // one stray solid colour fails the symbol.
      int matching = 0, opaque = 0;
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
          const QColor c = image.pixelColor(x, y);
          // Edge pixels are partly transparent and lose colour precision when stored
          // premultiplied, so they are left out.
          if (c.alpha() < 250) continue;
          ++opaque;
          if (std::abs(c.red() - expected.red()) < 3 && std::abs(c.green() - expected.green()) < 3 &&
              std::abs(c.blue() - expected.blue()) < 3)
            ++matching;
        }
      // Without this an empty drawing would pass the next check, as 0 equals 0.
      EXPECT_GT(opaque, 20) << symbol;
      EXPECT_EQ(matching, opaque) << symbol << (dark ? " dark" : " light");
    }
  }
  // The swap never touches a colour it wrote.
  EXPECT_EQ(themedIconSvg(R"(<path stroke="#FFFFFF"/><circle fill="#0a84ff"/>)", false),
            QByteArray(R"(<path stroke=")") + ThemePalette::light().primaryText.name().toLatin1() +
                R"("/><circle fill=")" + ThemePalette::light().accent.name().toLatin1() + R"("/>)");
}

TEST(SettingsOpener, OpenSetsThePendingTabThenRunsTheHookOnce) {
  SettingsOpener opener;
  // Holds what pendingTab() gave while the hook ran, which proves the order: the tab is stored
  // first, so the hook can already read it.
  std::vector<std::optional<std::string>> seenAtHook;
  opener.setHook([&] { seenAtHook.push_back(opener.pendingTab()); });
  opener.open("tags");
  ASSERT_EQ(seenAtHook.size(), 1u);
  EXPECT_EQ(seenAtHook[0], "tags");
  // The window takes the tab once.
  EXPECT_EQ(opener.takePendingTab(), "tags");
  // Taking the tab clears it; a second window would not jump to a tab that was already used.
  EXPECT_EQ(opener.takePendingTab(), std::nullopt);
  // A plain open keeps no tab and chooses none.
  opener.open();
  // The hook stays installed after its first run, so the second open() reaches it too.
  ASSERT_EQ(seenAtHook.size(), 2u);
  EXPECT_EQ(seenAtHook[1], std::nullopt);
}

TEST(SettingsOpener, WithoutAHookLogsOneLineAndKeepsTheTab) {
  base::LogCapture capture;
  SettingsOpener opener;
  EXPECT_FALSE(opener.hasHook());
  opener.open("voiceProfiles");
  EXPECT_EQ(capture.count("The settings window is not available in this build"), 1u);
  // With nothing to run, the request is not lost: the tab can still be read or taken later.
  EXPECT_EQ(opener.pendingTab(), "voiceProfiles");
}

TEST(DesktopUrlOpener, RefusesSchemesThatAreNotDocuments) {
  app();
  base::LogCapture capture;
  DesktopUrlOpener opener;
  for (const char* url : {"javascript:alert(1)", "smb://host/share", "", "x-scheme-handler:run"}) {
    EXPECT_FALSE(opener.openUrl(QUrl(QString::fromLatin1(url)))) << url;
  }
  // Each refusal logs a line of its own, four for the four URLs above.
  EXPECT_EQ(capture.countContaining("Refused to open URL"), 4u);
}

TEST(LanguageOptions, AutoDetectThenEveryLanguageInOrder) {
  const QVariantList rows = LanguageOptions::rows();
  const auto& options = common::Constants::languageOptions();
  // The extra row is the auto-detect entry at the front, so language i of the constants sits at
  // row i + 1.
  ASSERT_EQ(rows.size(), static_cast<qsizetype>(options.size() + 1));
  EXPECT_EQ(rows[0].toMap()["name"].toString(), "Auto-detect");
  EXPECT_EQ(rows[0].toMap()["code"].toString(), "auto");
  for (std::size_t i = 0; i < options.size(); ++i) {
    EXPECT_EQ(rows[static_cast<qsizetype>(i + 1)].toMap()["name"].toString().toStdString(), options[i].name);
    EXPECT_EQ(rows[static_cast<qsizetype>(i + 1)].toMap()["code"].toString().toStdString(), options[i].code);
  }
  EXPECT_EQ(LanguageOptions::indexOf("auto"), 0);
  EXPECT_EQ(LanguageOptions::indexOf("nl"), LanguageOptions::indexOf("nl"));
  EXPECT_GT(LanguageOptions::indexOf("nl"), 0);
  // An unknown code gives -1, the index a combo box uses for no selection.
  EXPECT_EQ(LanguageOptions::indexOf("xx"), -1);
}

// Builds a fresh view for each test and holds the Qt warnings of its whole life, from before its
// creation until after its destruction.
class LanguagePickerView : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    warnings_ = std::make_unique<test::QtWarnings>();
    view_ = std::make_unique<QQuickView>();
    // Import paths go to the engine before load() compiles anything, or the import of Mirel.Shared
    // would not be resolved through them.
    addImportPaths(*view_->engine());
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(400, 300);
  }
  void TearDown() override {
    // The view goes first, so warnings from bindings that break during destruction are still
    // collected before the check below.
    view_.reset();
    EXPECT_TRUE(warnings_->all().empty()) << warnings_->first();
    warnings_.reset();
  }
  // Returns null when the QML fails to build or its root is no QQuickItem; callers assert on that
  // before using the item.
  QQuickItem* load(const char* qml) {
    QQmlComponent component(view_->engine());
    // The URL serves as the base for relative addresses and as the name in error messages; the
    // source itself is the text passed in.
    component.setData(qml, QUrl(QStringLiteral("qrc:/test/Picker.qml")));
    EXPECT_TRUE(component.isReady()) << component.errorString().toStdString();
    auto* item = qobject_cast<QQuickItem*>(component.create());
    if (!item) return nullptr;
    // create() leaves ownership with the caller. The QObject parent makes the view delete the
    // item, while the visual parent below is what puts it into the scene; one does not imply the
    // other.
    item->setParent(view_.get());
    item->setParentItem(view_->contentItem());
    view_->show();
    return item;
  }
  std::unique_ptr<test::QtWarnings> warnings_;
  std::unique_ptr<QQuickView> view_;
};

TEST_F(LanguagePickerView, ShowsTheSelectedLanguageAndReportsAPick) {
  QQuickItem* root = load(R"(import QtQuick
import Mirel.Shared
Item {
  width: 400; height: 300
  property string chosen: ""
  LanguagePicker { objectName: "picker"; selectedLanguage: "nl"; labelVisible: false
                   onLanguagePicked: function(code) { parent.chosen = code } }
})");
  ASSERT_NE(root, nullptr);
  // This name belongs to the combo box inside the component, whereas "picker" is given to the
  // component as a whole by the QML above.
  auto combos = test::itemsNamed(root, "languagePicker");
  ASSERT_EQ(combos.size(), 1);
  QQuickItem* combo = combos[0];
  EXPECT_EQ(combo->property("currentText").toString(), "Dutch");
  // A user's choice: the picker reports the code, the owner writes it.
  QMetaObject::invokeMethod(combo, "activated", Q_ARG(int, 0));
  // Raising the combo's activated signal stands for a click on row 0, the auto-detect row, so its
  // code comes out.
  EXPECT_EQ(root->property("chosen").toString(), "auto");
  // An unknown stored code selects no row.
  test::itemsNamed(root, "picker")[0]->setProperty("selectedLanguage", "xx");
  EXPECT_EQ(combo->property("currentIndex").toInt(), -1);
}

}  // namespace
}  // namespace mirel::ui::shared
