#pragma once
// The QApplication of the shell's GUI tests, on the fixture's X server, with
// the Qt main queue installed; and a wait that spins the event loop.
#include <QApplication>
#include <chrono>
#include <functional>

namespace mirel::test {

// Null when no X server answers (the test should skip).
QApplication* qtApp();
// Processes events until `done` holds; false after `limit`.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));
// Processes events for a while.
void spinFor(std::chrono::milliseconds time);

}  // namespace mirel::test

#define MIREL_REQUIRE_DISPLAY()                                                            \
  do {                                                                                     \
    if (!mirel::test::qtApp()) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)"; \
  } while (0)
