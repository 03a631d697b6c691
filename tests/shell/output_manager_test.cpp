// Dictated text reaches the clipboard and, by paste, the focused text field
// of a window; read back with xclip as another application would.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QLineEdit>
#include <sys/wait.h>

#include "app/shell/qt_output_manager.h"
#include "base/logging.h"
#include "base/settings_store.h"
#include "child_process.h"
#include "common/settings_keys.h"
#include "qt_test_app.h"
#include "support/temp_env.h"

namespace mirel::app {
namespace {

using namespace std::chrono_literals;

// Keeps each notice as a title and body pair instead of showing it, so a test can check what a
// failure reports and that a success reports nothing.
class RecordedNotices : public NotificationService {
 public:
  void showNotification(const std::string& title, const std::string& body) override {
    notices.emplace_back(title, body);
  }
  std::vector<std::pair<std::string, std::string>> notices;
};

class OutputManagerTest : public testing::Test {
 protected:
  // Returns only once the field has the focus and its window is active. A simulated paste goes to
  // whatever holds the focus, so text put out any earlier could miss the field.
  void SetUp() override {
    MIREL_REQUIRE_DISPLAY();
    field_ = std::make_unique<QLineEdit>();
    field_->setWindowTitle("paste target");
    field_->setGeometry(200, 200, 300, 40);
    field_->show();
    field_->activateWindow();
    field_->setFocus();
    ASSERT_TRUE(test::spinUntil([&] { return field_->hasFocus() && field_->window()->isActiveWindow(); }));
  }
  // Another application reading the clipboard; this process owns it, so the
  // event loop must run while xclip asks.
  std::string xclip() {
    const auto out = dir_.path() / "xclip.txt";
    test::ChildProcess reader({"xclip", "-selection", "clipboard", "-o"}, out);
    int status = 0;
    // With WNOHANG each try returns at once, which lets spinUntil process the events that serve
    // the clipboard. A blocking wait would deadlock: xclip waiting for this process, and this
    // process for xclip.
    EXPECT_TRUE(test::spinUntil([&] { return ::waitpid(reader.pid(), &status, WNOHANG) == reader.pid(); }));
    return test::readFile(out);
  }

  test::TempDir dir_;
  base::SettingsStore settings_{std::nullopt};
  std::shared_ptr<RecordedNotices> notices_ = std::make_shared<RecordedNotices>();
  std::unique_ptr<QLineEdit> field_;
};

TEST_F(OutputManagerTest, PasteModePutsTheTextInTheFocusedFieldAndOnTheClipboard) {
  // The xclip check after the paste shows that this text was replaced and had not been put back by
  // then.
  QGuiApplication::clipboard()->setText("the user's earlier clipboard");
  QtOutputManager output(settings_, notices_);
  output.outputText("Hello from dictation");
  EXPECT_TRUE(test::spinUntil([&] { return field_->text() == "Hello from dictation"; })) << field_->text().toStdString();
  EXPECT_EQ(xclip(), "Hello from dictation");
  EXPECT_TRUE(notices_->notices.empty());
}

TEST_F(OutputManagerTest, ClipboardModeLeavesTheFieldAlone) {
  settings_.setString(common::keys::dictateOutputMode, "clipboard");
  QtOutputManager output(settings_, notices_);
  output.outputText("only on the clipboard");
  // There is no event to wait for when nothing should happen, so the loop runs for a fixed time in
  // which a paste could still arrive.
  test::spinFor(300ms);
  EXPECT_EQ(field_->text(), "");
  EXPECT_EQ(xclip(), "only on the clipboard");
}

TEST_F(OutputManagerTest, TwoOutputsWithinTheDelayBothPasteTheSecondText) {
  QtOutputManager output(settings_, notices_);
  output.outputText("first");
  // No events are processed between the two calls, so the clipboard already holds "second" when
  // the first delayed paste reads it. Two pastes of that text give "secondsecond".
  output.outputText("second");
  EXPECT_TRUE(test::spinUntil([&] { return field_->text() == "secondsecond"; })) << field_->text().toStdString();
}

TEST_F(OutputManagerTest, ModeTableAndFailures) {
  struct Case {
    const char* mode;
    bool paste;
  };
  // The absent case must come first, because the store keeps what later cases write. "type" stands
  // for an unknown mode and counts as paste.
  for (auto c : {Case{nullptr, true}, Case{"paste", true}, Case{"clipboard", false}, Case{"type", true}}) {
    if (c.mode) settings_.setString(common::keys::dictateOutputMode, c.mode);
    EXPECT_EQ(QtOutputManager(settings_, notices_).isPasteMode(), c.paste) << (c.mode ? c.mode : "(absent)");
  }
  settings_.setString(common::keys::dictateOutputMode, "paste");

  base::LogCapture cap;
  // The two callables replace the permission check and the paste itself. A false from the first
  // stops after the copy to the clipboard, with a log line.
  QtOutputManager untrusted(settings_, notices_, {[] { return false; }, [] { return true; }});
  untrusted.outputText("kept");
  test::spinFor(150ms);
  EXPECT_EQ(cap.count("Accessibility permission not granted, text copied to clipboard only"), 1);
  EXPECT_EQ(field_->text(), "");
  EXPECT_EQ(xclip(), "kept");

  QtOutputManager failing(settings_, notices_, {[] { return true; }, [] { return false; }});
  // Here permission is given but the paste fails, which must reach the user as a notice. It comes
  // after a delay, hence the wait before the log and the notice are read.
  failing.outputText("not pasted");
  EXPECT_TRUE(test::spinUntil([&] { return !notices_->notices.empty(); }));
  EXPECT_EQ(cap.count("Failed to create CGEvent for paste operation"), 1);
  EXPECT_EQ(notices_->notices[0],
            std::make_pair(std::string("Paste Failed"), std::string("Could not simulate paste command. Text is in clipboard.")));
}

}  // namespace
}  // namespace mirel::app
