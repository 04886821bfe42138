// The host side's wait bounds (sim/wait_bounds.h), from which the tests,
// the fuzz targets and the cost report take their time allowances, against
// the module's own constants: written apart, they must agree, so that an
// allowance follows the module when one of its bounds changes.
#include "sim/wait_bounds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

#include "crbonly/crbonly_internal.h"
#include "dtpm/crb_transport.h"
#include "dtpm/fifo_transport.h"
#include "dtpm/transport_common.h"

namespace {

namespace waits = sim::waits;

struct Figure {
  const char* name;
  uint64_t host;
  uint64_t module;
};
void PrintTo(const Figure& f, std::ostream* os) { *os << f.name; }

class WaitBounds : public testing::TestWithParam<Figure> {};

TEST_P(WaitBounds, AreTheModules) { EXPECT_EQ(GetParam().host, GetParam().module) << GetParam().name; }

INSTANTIATE_TEST_SUITE_P(
    EveryWait, WaitBounds,
    testing::Values(Figure{"DiscretePollStep", waits::kDiscretePollUs, PollStepMicroseconds},
                    Figure{"CrbOnlyPollStep", waits::kCrbOnlyPollUs, CrbOnlyPollStepMicroseconds},
                    Figure{"FifoLocality", waits::kFifoLocalityUs, FifoLocalityTimeout},
                    Figure{"FifoReady", waits::kFifoReadyUs, FifoReadyTimeout},
                    Figure{"FifoBurstCount", waits::kFifoBurstCountUs, FifoBurstCountTimeout},
                    Figure{"FifoCommandTaken", waits::kFifoCommandTakenUs, FifoCommandTakenTimeout},
                    Figure{"FifoResponse", waits::kFifoResponseUs, FifoResponseTimeout},
                    Figure{"FifoCancel", waits::kFifoCancelUs, FifoCancelTimeout},
                    Figure{"CrbLocality", waits::kCrbLocalityUs, CrbLocalityTimeout},
                    Figure{"CrbIdle", waits::kCrbIdleUs, CrbIdleTimeout},
                    Figure{"CrbReady", waits::kCrbReadyUs, CrbReadyTimeout},
                    Figure{"CrbCommand", waits::kCrbCommandUs, CrbCommandTimeout},
                    Figure{"CrbCancel", waits::kCrbCancelUs, CrbCancelTimeout},
                    Figure{"CrbOnlyRegisterValid", waits::kCrbOnlyRegisterValidUs, CrbOnlyRegisterValidTimeout},
                    Figure{"CrbOnlyLocality", waits::kCrbOnlyLocalityUs, CrbOnlyLocalityTimeout},
                    Figure{"CrbOnlyCommandReady", waits::kCrbOnlyCommandReadyUs, CrbOnlyCommandReadyTimeout},
                    Figure{"CrbOnlyCompletion", waits::kCrbOnlyCompletionUs, CrbOnlyCompletionTimeout}),
    [](const testing::TestParamInfo<Figure>& p) { return std::string(p.param.name); });

// A wait gives up once its count of delays reaches the bound: a bound that
// is not a whole number of steps takes one more poll.
TEST(WaitBounds, PollsOfAWaitAreItsWholeSteps) {
  EXPECT_EQ(waits::Polls(waits::kFifoReadyUs, waits::kDiscretePollUs), 66'667u);
  EXPECT_EQ(waits::Polls(waits::kCrbIdleUs, waits::kDiscretePollUs), 6'667u);
  EXPECT_EQ(waits::Polls(waits::kCrbOnlyLocalityUs, waits::kCrbOnlyPollUs), 5'358u);
  EXPECT_EQ(waits::Polls(waits::kCrbOnlyCompletionUs, waits::kCrbOnlyPollUs), 25'000u);
  EXPECT_EQ(waits::Polls(0, waits::kCrbOnlyPollUs), 0u);
}

}  // namespace
