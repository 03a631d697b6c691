// The shell's own windows on the fixture's X server, in the dark and the
// light scheme: the recording overlay in each mode and state, the download
// card, the alerts (Qt widget message boxes) in each style, Qt's file
// dialog where no portal answers, Qt Quick's folder dialog, and the settings
// window on each tab. Each visible text and symbol stands 4.5:1
// against the pixels drawn behind it.
#include <gtest/gtest.h>

#include <memory>

#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QQuickItem>
#include <QTreeView>

#include "app/shell/desktop_file_chooser.h"
#include "app/shell/download_panel.h"
#include "app/shell/overlay_panel.h"
#include "app/shell/qt_alert_presenter.h"
#include "app/shell/settings_window.h"
#include "audio/audio_source_manager.h"
#include "base/event_bus.h"
#include "base/task_pool.h"
#include "speakers/speaker_diarization_service.h"
#include "base/settings_store.h"
#include "common/settings_keys.h"
#include "portal_standin.h"
#include "qt_test_app.h"
#include "session/transcript_state.h"
#include "support/contrast.h"
#include "support/temp_env.h"
#include "ui/settings/folder_chooser.h"
#include "ui/shared/theme.h"

namespace mirel::app {
namespace {

using namespace std::chrono_literals;
namespace keys = common::keys;

// Chooses the row showing `name` in a file dialog's view, as a click would.
bool chooseRow(QAbstractItemView& view, const QString& name) {
  QAbstractItemModel* model = view.model();
  for (int row = 0; row < model->rowCount(view.rootIndex()); ++row) {
    const QModelIndex index = model->index(row, 0, view.rootIndex());
    if (index.data().toString() != name) continue;
    view.selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    return true;
  }
  return false;
}

class ShellContrast : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    MIREL_REQUIRE_DISPLAY();
    was_ = ui::shared::Appearance::shared().dark();
    ui::shared::Appearance::shared().setDark(GetParam());
  }
  void TearDown() override {
    if (test::qtApp()) ui::shared::Appearance::shared().setDark(was_);
  }
  template <class Window>
  void expectReadable(Window& window, const std::string& what) {
    test::spinFor(30ms);
    const auto report = test::checkContrast(window);
    EXPECT_GT(report.checked, 0) << what;
    EXPECT_TRUE(report.failures.empty()) << what << (GetParam() ? " (dark)" : " (light)") << report.describe();
  }
  bool was_ = true;
};

TEST_P(ShellContrast, TheOverlayInEachStateIsReadable) {
  base::SettingsStore settings{std::nullopt};
  settings.setString(keys::overlayMode, "transcription");
  settings.setString(keys::selectedLanguage, "de");
  auto transcript = std::make_shared<session::TranscriptState>();
  OverlayPanel panel(settings);
  panel.setTranscriptState(transcript);
  panel.show();
  ASSERT_TRUE(test::spinUntil([&] { return panel.window() && panel.window()->isExposed(); }));
  expectReadable(*panel.window(), "overlay waiting for audio");
  transcript->isAudioReady.set(true);
  expectReadable(*panel.window(), "overlay listening");
  transcript->overlayText.set("and the budget for the second quarter is approved");
  expectReadable(*panel.window(), "overlay with live text");
}

TEST_P(ShellContrast, TheDownloadCardIsReadable) {
  DownloadPanel panel;
  panel.show();
  ASSERT_TRUE(test::spinUntil([&] { return panel.window() && panel.window()->isExposed(); }));
  panel.update(0.42, "Downloading Whisper Tiny... 42%", false);
  expectReadable(*panel.window(), "download card");
}

TEST_P(ShellContrast, AlertsInEachStyleAreReadable) {
  using Style = audio::AlertRequest::Style;
  QtAlertPresenter presenter;
  for (Style style : {Style::informational, Style::warning, Style::critical}) {
    presenter.show({style, "Failed to Load Model",
                    "Model download failed. Choose a downloaded or local model in Settings \u2192 Models.",
                    {"Open Settings", "Cancel"}, {}});
    QMessageBox* box = nullptr;
    ASSERT_TRUE(test::spinUntil([&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
      return box != nullptr;
    }));
    expectReadable(*box, "alert, style " + std::to_string(static_cast<int>(style)));
    if (style == Style::critical) {
      // Switched while up.
      ui::shared::Appearance::shared().setDark(!GetParam());
      expectReadable(*box, "critical alert, scheme switched");
      ui::shared::Appearance::shared().setDark(GetParam());
    }
    box->reject();
    ASSERT_TRUE(test::spinUntil([&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(w) && w->isVisible()) return false;
      return true;
    }));
  }
}

TEST_P(ShellContrast, QtsFileDialogIsReadable) {
  test::IsolatedHome home;
  test::PrivateBus bus;
  ASSERT_TRUE(bus.running());
  DesktopAudioFileChooser chooser([](bool) {}, bus.connect("contrast"));
  // Rows to read in the folder it opens in: a folder and two recordings.
  const std::filesystem::path start = chooser.startFolder().toStdString();
  std::filesystem::create_directories(start / "Archive");
  for (const char* file : {"meeting.wav", "standup.m4a"}) test::writeFile(start / file, "");
  bool done = false;
  chooser.chooseAudioFile([&](std::optional<std::filesystem::path>) { done = true; });
  ASSERT_TRUE(test::spinUntil([&] { return chooser.qtDialog() && chooser.qtDialog()->isVisible(); }, 10s));
  QFileDialog& dialog = *chooser.qtDialog();
  // Its rows shown (the detail view it opens in), one of them chosen.
  auto* files = dialog.findChild<QTreeView*>("treeView");
  ASSERT_NE(files, nullptr);
  ASSERT_TRUE(test::spinUntil([&] { return files->isVisible() && chooseRow(*files, "meeting.wav"); }, 10s));
  expectReadable(dialog, "file dialog");
  ui::shared::Appearance::shared().setDark(!GetParam());
  expectReadable(dialog, "file dialog, scheme switched");
  ui::shared::Appearance::shared().setDark(GetParam());
  chooser.qtDialog()->reject();
  EXPECT_TRUE(test::spinUntil([&] { return done; }));
}

// The settings window as the shell makes it, over a store of defaults.
struct SettingsWindowBed {
  explicit SettingsWindowBed(const std::filesystem::path& configHome) : store(configHome / "Mirel/settings.json") {
    common::registerDefaultSettings(store);
    audio::AudioSourceManager::Dependencies s;
    s.store = &store;
    sources = std::make_unique<audio::AudioSourceManager>(std::move(s));
    ui::settings::SettingsViewModel::Dependencies d;
    d.settings = &store;
    d.bus = &bus;
    d.pool = &pool;
    d.audioSourceManager = sources.get();
    d.diarization = speakers::makeNoSpeakerDiarization();
    settings = std::make_unique<SettingsWindow>(std::move(d));
  }
  base::SettingsStore store;
  base::EventBus bus;
  base::TaskPool pool{2};
  std::unique_ptr<audio::AudioSourceManager> sources;
  std::unique_ptr<SettingsWindow> settings;
};

// The settings window as the shell makes it, each tab's first screenful.
TEST_P(ShellContrast, TheSettingsWindowOnEachTabIsReadable) {
  test::IsolatedHome home;
  std::filesystem::create_directories(home.cacheHome());  // the GL shader cache's
  SettingsWindowBed bed(home.configHome());
  SettingsWindow& settings = *bed.settings;
  settings.openSettingsWindow();
  ASSERT_TRUE(test::spinUntil([&] { return settings.window() && settings.window()->isExposed(); }));
  for (const auto& tab : ui::settings::SettingsViewModel::allTabs()) {
    settings.viewModel()->selectTab(QString::fromLatin1(tab.tag));
    expectReadable(*settings.window(), std::string("settings window, ") + tab.tag);
  }
  settings.window()->close();
}

// Qt Quick's folder dialog as the Models tab opens it in the settings
// window: its path bar and its rows, the current one chosen.
TEST_P(ShellContrast, QtQuicksFolderDialogIsReadable) {
  test::IsolatedHome home;
  std::filesystem::create_directories(home.cacheHome());  // the GL shader cache's
  const std::filesystem::path folder = home.root() / "models";
  for (const char* sub : {"alpha", "beta", "gamma"}) std::filesystem::create_directories(folder / sub);
  SettingsWindowBed bed(home.configHome());
  SettingsWindow& settings = *bed.settings;
  settings.openSettingsWindow();
  ASSERT_TRUE(test::spinUntil([&] { return settings.window() && settings.window()->isExposed(); }));
  // The dialog opens in the working folder.
  const QString wasCurrent = QDir::currentPath();
  QDir::setCurrent(QString::fromStdString(folder.string()));
  bool done = false;
  ui::settings::makeQuickFolderChooser()->chooseFolder("Select a folder", settings.window(),
                                                       [&](std::optional<QString>) { done = true; });
  QDir::setCurrent(wasCurrent);
  QObject* dialog = nullptr;
  ASSERT_TRUE(test::spinUntil([&] {
    for (QObject* o : settings.window()->findChildren<QObject*>())
      if (o->inherits("QQuickFolderDialog")) dialog = o;
    return dialog != nullptr;
  }));
  // Open, in that folder, with its rows made.
  const auto shown = [&](const char* text) {
    const std::function<bool(QQuickItem*)> find = [&](QQuickItem* item) {
      if (item->isVisible() && item->inherits("QQuickText") && item->property("text").toString() == text) return true;
      for (QQuickItem* child : item->childItems())
        if (find(child)) return true;
      return false;
    };
    return find(settings.window()->contentItem());
  };
  ASSERT_TRUE(test::spinUntil([&] { return shown("alpha") && shown("gamma") && shown("models"); }, 10s));
  expectReadable(*settings.window(), "folder dialog");
  // Switched while open.
  ui::shared::Appearance::shared().setDark(!GetParam());
  expectReadable(*settings.window(), "folder dialog, scheme switched");
  ui::shared::Appearance::shared().setDark(GetParam());
  expectReadable(*settings.window(), "folder dialog, scheme switched back");
  QMetaObject::invokeMethod(dialog, "reject");
  EXPECT_TRUE(test::spinUntil([&] { return done; }));
  settings.window()->close();
}

// The widget check on a file dialog: a row's text in its view's background
// colour fails, as does the chosen row's in the highlight's, and the folder
// box's text in its face's; each named by what it says.
TEST_P(ShellContrast, AFileDialogsRowOrFolderBoxInItsBackgroundsColourFails) {
  test::IsolatedHome home;
  test::PrivateBus bus;
  ASSERT_TRUE(bus.running());
  DesktopAudioFileChooser chooser([](bool) {}, bus.connect("contrast"));
  const std::filesystem::path start = chooser.startFolder().toStdString();
  for (const char* file : {"meeting.wav", "standup.m4a"}) test::writeFile(start / file, "");
  chooser.chooseAudioFile([](std::optional<std::filesystem::path>) {});
  ASSERT_TRUE(test::spinUntil([&] { return chooser.qtDialog() && chooser.qtDialog()->isVisible(); }, 10s));
  QFileDialog& dialog = *chooser.qtDialog();
  // The files, in the detail view it opens in.
  auto* files = dialog.findChild<QTreeView*>("treeView");
  ASSERT_NE(files, nullptr);
  ASSERT_TRUE(test::spinUntil([&] { return files->isVisible() && files->model()->rowCount(files->rootIndex()) >= 2; },
                              10s));
  ASSERT_TRUE(test::spinUntil([&] { return chooseRow(*files, "meeting.wav"); }));
  auto* folderBox = dialog.findChild<QComboBox*>("lookInCombo");
  ASSERT_NE(folderBox, nullptr);
  struct Case {
    QWidget* widget;
    QPalette::ColorRole ink, background;
    const char* named;
  };
  for (const Case& c : {Case{files, QPalette::Text, QPalette::Base, "standup.m4a"},
                        Case{files, QPalette::HighlightedText, QPalette::Highlight, "meeting.wav"},
                        Case{folderBox, QPalette::ButtonText, QPalette::Button, "lookInCombo"}}) {
    SCOPED_TRACE(c.named);
    const QPalette was = c.widget->palette();
    QPalette p = was;
    for (auto group : {QPalette::Active, QPalette::Inactive})
      p.setColor(group, c.ink, p.color(group, c.background));
    c.widget->setPalette(p);
    test::spinFor(30ms);
    const auto report = test::checkContrast(dialog);
    bool named = false;
    for (const auto& f : report.failures)
      named = named || (f.item.find(c.named) != std::string::npos && f.ratio < 2);
    EXPECT_TRUE(named) << report.describe();
    c.widget->setPalette(was);
  }
  dialog.reject();
}

// The widget check itself: a label drawn in its window's colour fails, named.
TEST_P(ShellContrast, AnAlertsTextInItsBackgroundsColourFails) {
  QtAlertPresenter presenter;
  presenter.show({audio::AlertRequest::Style::warning, "Disk full", "", {"OK"}, {}});
  QMessageBox* box = nullptr;
  ASSERT_TRUE(test::spinUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
    return box != nullptr;
  }));
  auto* label = box->findChild<QLabel*>("qt_msgbox_label");
  ASSERT_NE(label, nullptr);
  QPalette p = label->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive})
    p.setColor(group, QPalette::WindowText, box->palette().color(group, QPalette::Window));
  label->setPalette(p);
  test::spinFor(30ms);
  const auto report = test::checkContrast(*box);
  ASSERT_EQ(report.failures.size(), 1u) << report.describe();
  EXPECT_NE(report.failures[0].item.find("qt_msgbox_label"), std::string::npos) << report.describe();
  EXPECT_NEAR(report.failures[0].ratio, 1.0, 0.05) << report.describe();
  box->reject();
}

INSTANTIATE_TEST_SUITE_P(Schemes, ShellContrast, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace mirel::app
