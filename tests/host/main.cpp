// The entry of the host's tests, and of the host that the installation tests start from a copy of
// this binary inside an installed bundle: that one is no test, so it is no test case either.
#include <gtest/gtest.h>

#include <cstring>

#include "update_support.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], updatetest::installChildFlag) == 0) updatetest::runInstallChild();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
