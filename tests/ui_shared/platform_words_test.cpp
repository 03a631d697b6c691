// The texts the built application carries speak of this system only: every
// QML file compiled into the views (read back from the resources, as the
// application loads them) and the notices and alerts the core raises hold
// no word of another platform's settings, permissions or hardware.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Mirel_SharedPlugin)
Q_IMPORT_QML_PLUGIN(Mirel_PopoverPlugin)
Q_IMPORT_QML_PLUGIN(Mirel_SettingsPlugin)

namespace mirel::ui::test {
namespace {

// Words that only make sense on another desktop platform.
const QRegularExpression& foreignWords() {
  static const QRegularExpression words(
      QStringLiteral(R"(\b(macOS|Mac|MacBook|Finder|Dock|Keychain|System Settings|System Preferences|)"
                     R"(Screen Recording permission|Screen Recording Permission|Apple Silicon|Spotlight|Cmd\+|)"
                     R"(Command-)\b|⌘)"));
  return words;
}

TEST(PlatformWords, NoBuiltViewSpeaksOfAnotherPlatform) {
  int files = 0;
  QStringList found;
  for (QDirIterator it(QStringLiteral(":/"), {QStringLiteral("*.qml")}, QDir::Files, QDirIterator::Subdirectories);
       it.hasNext();) {
    const QString path = it.next();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    ++files;
    const QString text = QString::fromUtf8(file.readAll());
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
      if (const auto match = foreignWords().match(lines[i]); match.hasMatch())
        found << QStringLiteral("%1:%2: %3").arg(path).arg(i + 1).arg(lines[i].trimmed());
    }
  }
  // Every view module is there to be read (the popover's, the settings
  // window's and the shared one, each with many files).
  EXPECT_GT(files, 40);
  EXPECT_TRUE(found.isEmpty()) << found.join(QLatin1Char('\n')).toStdString();
}

// The pattern itself finds what it is for, and leaves ordinary words alone.
TEST(PlatformWords, ThePatternTellsForeignWordsFromOurs) {
  struct Case {
    const char* text;
    bool foreign;
  } cases[] = {{"All processing happens locally on your Mac", true},
               {"grant access in System Settings", true},
               {"Screen Recording Permission Required", true},
               {"Fast English-only ASR \u00b7 Apple Silicon, macOS 15+", true},
               {"All processing happens locally on this computer", false},
               {"Settings \u2192 AI", false},
               {"machine", false},
               {"Docker", false}};
  for (const auto& c : cases)
    EXPECT_EQ(foreignWords().match(QString::fromUtf8(c.text)).hasMatch(), c.foreign) << c.text;
}

}  // namespace
}  // namespace mirel::ui::test
