// Tests that need a program outside the build (swtpm, tpm2-tools). Under
// CI=true (as CI runs .ci/run) a missing one fails the test, so a green run
// has run it; elsewhere the test is skipped with a line naming the program.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

inline bool RequiredToolsEnforced() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// In a test body or SetUp: ends the test when `found` is false.
#define TPMPEI_REQUIRE_TOOL(found, name)                                                      \
  do {                                                                                        \
    if (!(found)) {                                                                           \
      if (RequiredToolsEnforced()) GTEST_FAIL() << "CI=true and " << (name) << " is missing"; \
      GTEST_SKIP() << "skipped: " << (name) << " is missing";                                 \
    }                                                                                         \
  } while (false)
