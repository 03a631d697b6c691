// The "+" sheet's audio file chooser: through a FileChooser portal when one
// answers on the bus (readable filter, the start folder, the chosen file,
// cancel), else Qt's own dialog as a top-level window, opening in the XDG
// music folder or the last folder chosen, listing audio files of any case.
#include "app/shell/desktop_file_chooser.h"

#include <gtest/gtest.h>

#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QListView>
#include <optional>

#include "portal_standin.h"
#include "qt_test_app.h"
#include "support/temp_env.h"

namespace mirel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileChooser : public testing::Test {
 protected:
  void SetUp() override {
    MIREL_REQUIRE_DISPLAY();
    ASSERT_TRUE(bus_.running());
    // The music folder as XDG user dirs name it, not ~/Music.
    fs::create_directories(home_.configHome());
    test::writeFile(home_.configHome() / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Sounds\"\n");
    fs::create_directories(music());
    fs::create_directories(home_.root() / "elsewhere");
  }
  fs::path music() const { return home_.root() / "Sounds"; }

  // Runs one choice to its end; `during` acts while the dialog is open.
  std::optional<fs::path> choose(DesktopAudioFileChooser& chooser, const std::function<void()>& during = {}) {
    bool done = false;
    std::optional<fs::path> chosen;
    chooser.chooseAudioFile([&](std::optional<fs::path> file) {
      done = true;
      chosen = std::move(file);
    });
    if (during) during();
    EXPECT_TRUE(test::spinUntil([&] { return done; }, 10s));
    return chosen;
  }

  test::IsolatedHome home_;
  test::PrivateBus bus_;
  std::vector<bool> dialogOpen_;
};

TEST_F(FileChooser, ThePortalIsAskedWithAReadableFilterAndTheStartFolder) {
  test::FileChooserPortalStandIn portal(bus_);
  ASSERT_TRUE(portal.serving());
  DesktopAudioFileChooser chooser([&](bool open) { dialogOpen_.push_back(open); }, bus_.connect("chooser"));
  portal.file = QString::fromStdString((home_.root() / "elsewhere" / "talk.WAV").string());

  EXPECT_EQ(choose(chooser, [&] { EXPECT_EQ(chooser.qtDialog(), nullptr); }), home_.root() / "elsewhere" / "talk.WAV");
  EXPECT_EQ(dialogOpen_, (std::vector<bool>{true, false}));
  ASSERT_EQ(portal.requests.size(), 1u);
  const auto& first = portal.requests[0];
  EXPECT_EQ(first.title, "Choose Audio File");
  EXPECT_EQ(first.currentFolder, QByteArray(music().c_str()) + '\0');
  ASSERT_EQ(first.filters.size(), 1);
  EXPECT_EQ(first.filters[0].name, "Audio files (*.wav *.mp3 *.m4a *.aac *.aiff *.aif *.caf *.flac)");
  auto has = [&](quint32 kind, const char* pattern) {
    for (const auto& rule : first.filters[0].rules)
      if (rule.kind == kind && rule.pattern == pattern) return true;
    return false;
  };
  EXPECT_TRUE(has(0, "*.wav"));
  EXPECT_TRUE(has(0, "*.WAV"));
  EXPECT_TRUE(has(1, "audio/flac"));

  // The next one starts where the last file was chosen; a cancel gives nothing.
  portal.response = 1;
  EXPECT_EQ(choose(chooser), std::nullopt);
  ASSERT_EQ(portal.requests.size(), 2u);
  EXPECT_EQ(portal.requests[1].currentFolder, QByteArray((home_.root() / "elsewhere").c_str()) + '\0');
  EXPECT_NE(portal.requests[1].token, first.token);
  EXPECT_EQ(dialogOpen_, (std::vector<bool>{true, false, true, false}));
}

TEST_F(FileChooser, WithoutAPortalQtsDialogIsAWindowOfItsOwnInTheMusicFolder) {
  test::writeFile(music() / "talk.wav", "RIFF");
  test::writeFile(music() / "LOUD.WAV", "RIFF");
  test::writeFile(music() / "notes.txt", "text");
  DesktopAudioFileChooser chooser([&](bool open) { dialogOpen_.push_back(open); }, bus_.connect("chooser"));

  const auto chosen = choose(chooser, [&] {
    ASSERT_TRUE(test::spinUntil([&] { return chooser.qtDialog() && chooser.qtDialog()->isVisible(); }, 10s));
    QFileDialog* dialog = chooser.qtDialog();
    EXPECT_TRUE(dialog->isWindow());
    EXPECT_EQ(dialog->parentWidget(), nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Choose Audio File");
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(dialog->directory().absolutePath().toStdString(), music().string());
    EXPECT_EQ(dialog->nameFilters(), QStringList{"Audio files (*.wav *.mp3 *.m4a *.aac *.aiff *.aif *.caf *.flac)"});
    // Both WAV files whatever their case, not the text file.
    auto* list = dialog->findChild<QListView*>(QStringLiteral("listView"));
    ASSERT_NE(list, nullptr);
    QStringList shown;
    EXPECT_TRUE(test::spinUntil([&] {
      shown.clear();
      for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row)
        shown << list->model()->index(row, 0, list->rootIndex()).data().toString();
      shown.sort();
      return shown == QStringList{"LOUD.WAV", "talk.wav"};
    })) << shown.join(", ").toStdString();
    EXPECT_EQ(dialogOpen_, std::vector<bool>{true});
    // Typed as a user would, into the name field that has the focus.
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setText(QStringLiteral("LOUD.WAV"));
    static_cast<QDialog*>(dialog)->accept();
  });
  EXPECT_EQ(chosen, music() / "LOUD.WAV");
  EXPECT_EQ(dialogOpen_, (std::vector<bool>{true, false}));

  // Rejected: nothing; and it started in the last folder chosen.
  const auto none = choose(chooser, [&] {
    ASSERT_TRUE(test::spinUntil([&] { return chooser.qtDialog() && chooser.qtDialog()->isVisible(); }, 10s));
    EXPECT_EQ(chooser.qtDialog()->directory().absolutePath().toStdString(), music().string());
    static_cast<QDialog*>(chooser.qtDialog())->reject();
  });
  EXPECT_EQ(none, std::nullopt);
}

TEST_F(FileChooser, AMusicFolderThatIsMissingStartsAtHome) {
  fs::remove_all(music());
  DesktopAudioFileChooser chooser([](bool) {}, bus_.connect("chooser"));
  EXPECT_EQ(chooser.startFolder().toStdString(), home_.root().string());
}

}  // namespace
}  // namespace mirel::app
