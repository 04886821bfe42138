// Real TPM 2.0 commands through the CRB registers against libtpms: the TPM
// accepts the command blocks as they arrive through the data buffer, and
// its responses come back through it intact, in bytes and in words.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/engine/engine.h"
#include "sim/engine/tpm_client.h"
#include "tests/sim/models/crb_fixture.h"

namespace sim::crbtest {
namespace {

constexpr uint32_t kPollLimit = 5000;

// A plain CRB exchange at locality 0, as a driver makes it. Fails the test
// (and returns an empty response) when a wait runs out.
std::vector<uint8_t> Exchange(CrbFixture& f, const std::vector<uint8_t>& command, bool words) {
  f.Write32(kCrbCtrlReq, kCrbReqCmdReady);
  EXPECT_LT(f.MissedReads(
                kCrbCtrlReq, [](uint32_t v) { return (v & kCrbReqCmdReady) == 0; }, kPollLimit),
            kPollLimit);
  EXPECT_LT(f.MissedReads(
                kCrbCtrlSts, [](uint32_t v) { return (v & kCrbStsIdle) == 0; }, kPollLimit),
            kPollLimit);
  f.WriteBuffer(command, words);
  f.Write32(kCrbCtrlStart, kCrbStart);
  if (f.MissedReads(
          kCrbCtrlStart, [](uint32_t v) { return (v & kCrbStart) == 0; }, kPollLimit) == kPollLimit) {
    ADD_FAILURE() << "command did not complete";
    return {};
  }
  const std::vector<uint8_t> header = f.ReadBuffer(12, words);
  const std::optional<ResponseHeader> parsed = ParseResponseHeader(header);
  if (!parsed || parsed->size < 10 || parsed->size > kCrbDataBufferSize) {
    ADD_FAILURE() << "malformed response header";
    return {};
  }
  return f.ReadBuffer(parsed->size, words);
}

uint32_t CodeOf(const std::vector<uint8_t>& response) {
  const std::optional<ResponseHeader> header = ParseResponseHeader(response);
  return header ? header->code : 0xFFFFFFFFu;
}

uint32_t Be32(const std::vector<uint8_t>& bytes, size_t at) {
  return (static_cast<uint32_t>(bytes[at]) << 24) | (static_cast<uint32_t>(bytes[at + 1]) << 16) |
         (static_cast<uint32_t>(bytes[at + 2]) << 8) | bytes[at + 3];
}

TEST(CrbEngine, StartupAndGetCapabilityThroughTheRegisters) {
  const struct {
    const char* name;
    CrbFlavour flavour;
    bool words;
  } cases[] = {
      {"PTP CRB, byte-wide buffer", CrbFlavour::Ptp, false},
      {"PTP CRB, word-wide buffer", CrbFlavour::Ptp, true},
      {"CRB-only", CrbFlavour::CrbOnly, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::unique_ptr<TpmEngine> tpm = MakeLibtpmsEngine(std::nullopt, &error);
    ASSERT_NE(tpm, nullptr) << error;
    TpmModelConfig config;
    config.initial_locality = 0;
    CrbFixture f(config, {c.flavour}, tpm.get());
    const std::vector<uint8_t> get_startup_clear = BuildGetCapability(kTpmCapTpmProperties, kTpmPtStartupClear, 1);

    EXPECT_EQ(CodeOf(Exchange(f, get_startup_clear, c.words)), kTpmRcInitialize);
    const std::vector<uint8_t> started = Exchange(f, BuildStartup(kTpmSuClear), c.words);
    EXPECT_EQ(started, (std::vector<uint8_t>{0x80, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00}));

    // TPMS_CAPABILITY_DATA: moreData, capability, count, then one
    // TPMS_TAGGED_PROPERTY: all three hierarchies enabled after a clear
    // start-up.
    const std::vector<uint8_t> capability = Exchange(f, get_startup_clear, c.words);
    ASSERT_EQ(capability.size(), 27u);
    EXPECT_EQ(CodeOf(capability), kTpmRcSuccess);
    EXPECT_EQ(Be32(capability, 11), kTpmCapTpmProperties);
    EXPECT_EQ(Be32(capability, 15), 1u);
    EXPECT_EQ(Be32(capability, 19), kTpmPtStartupClear);
    const StartupClearState state = DecodeStartupClear(Be32(capability, 23));
    EXPECT_TRUE(state.ph_enable && state.sh_enable && state.eh_enable && state.ph_enable_nv);

    // A second start-up is refused; after TPM_Init the TPM needs one again.
    EXPECT_EQ(CodeOf(Exchange(f, BuildStartup(kTpmSuClear), c.words)), kTpmRcInitialize);
    f.model->PowerCycle();
    EXPECT_EQ(CodeOf(Exchange(f, get_startup_clear, c.words)), kTpmRcInitialize);

    EXPECT_EQ(f.model->CommandLog().size(), 5u);
    EXPECT_EQ(f.model->CommandLog()[1].command, BuildStartup(kTpmSuClear));
    EXPECT_TRUE(f.model->ProtocolErrors().empty()) << f.model->ProtocolErrors().front();
  }
}

}  // namespace
}  // namespace sim::crbtest
