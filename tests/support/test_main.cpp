// Every test program starts with HOME and the XDG folders in a private temp
// folder, so nothing reads or writes the real user's settings or data, and
// with the model hub's address on a closed local port, so no test (nor an
// application it starts) reaches the network; fake hubs set their own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_env.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  mirel::test::IsolatedHome home;
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
  return RUN_ALL_TESTS();
}
