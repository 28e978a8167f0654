// The long soak: the mixed sessions of the short one in campaign_test,
// run long enough that a slow leak of memory or descriptors shows.  Not
// part of the normal test run; built as its own program.
#include <gtest/gtest.h>

#include "tests/e2e/soak_driver.h"
#include "tests/support/server_process.h"

namespace morvane {

using namespace test_support;

namespace {

TEST(Soak, LongMixedRunKeepsServingWithoutGrowth) {
  RunningServer server(MORVANE_BINARY);
  SoakPlan plan;
  // 750,000 requests and 1,500 abandoned replies: about two minutes on
  // eight cores.
  plan.requestsPerThird = 5000;
  plan.wordsPerClient = 20;
  plan.resetPeriod = 100;
  SoakReport report = runSoak(server, plan);
  expectSoakHeld(report, plan);
}

}  // namespace
}  // namespace morvane
