// Every test program starts with HOME and the XDG folders in a private temp
// folder, so nothing reads or writes the real user's settings or data.
#include <gtest/gtest.h>

#include "support/temp_env.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  mirel::test::IsolatedHome home;
  return RUN_ALL_TESTS();
}
