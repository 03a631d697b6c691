// The start of a trivial Qt program: a QGuiApplication on the display, no
// window, then out. The yardstick for how fast a second start of the
// application answers (bench/shell/second_start.sh).
#include <QGuiApplication>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  return 0;
}
