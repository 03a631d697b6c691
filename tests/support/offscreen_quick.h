#pragma once
// For view tests on the offscreen platform: the one application object of
// the process, and a guard that collects every Qt warning (QML's included)
// while it lives, so a test can fail on any.
#include <QGuiApplication>

#include <string>
#include <vector>

namespace mirel::test {

inline QGuiApplication& offscreenApp() {
  static int argc = 1;
  static char name[] = "mirel_view_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* instance = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QGuiApplication(argc, argv);
  }();
  return *instance;
}

class QtWarnings {
 public:
  QtWarnings() {
    list().clear();
    previous_ = qInstallMessageHandler(&collect);
  }
  ~QtWarnings() { qInstallMessageHandler(previous_); }
  QtWarnings(const QtWarnings&) = delete;
  QtWarnings& operator=(const QtWarnings&) = delete;
  const std::vector<std::string>& all() const { return list(); }
  std::string first() const { return list().empty() ? std::string() : list().front(); }

 private:
  static std::vector<std::string>& list() {
    static std::vector<std::string> warnings;
    return warnings;
  }
  static void collect(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg) list().push_back(message.toStdString());
  }
  QtMessageHandler previous_ = nullptr;
};

}  // namespace mirel::test
