/*
 * Checks the byte layouts and lookups of the TPM client without any TPM. Commands are compared
 * with literal bytes, and responses are literal bytes given either to a parser or to a scripted
 * engine that hands them to the property query. Numbers on the wire are big-endian, and a size
 * field counts its own ten-byte header. The last test wraps such an engine in the recorder and
 * checks what it keeps of the traffic.
 */
#include "sim/engine/tpm_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/scripted_engine.h"

namespace sim {
namespace {

using ::testing::ElementsAre;

// The size field follows from the parameters: Startup and Shutdown have ten header bytes and a
// two-byte type, 0x0C; GetCapability has three four-byte parameters, 10 + 12 = 22 or 0x16.
TEST(TpmClient, CommandBlocks) {
  EXPECT_THAT(BuildStartup(), ElementsAre(0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x44, 0x00, 0x00));
  EXPECT_THAT(BuildShutdown(kTpmSuState),
              ElementsAre(0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x45, 0x00, 0x01));
  EXPECT_THAT(BuildGetCapability(kTpmCapTpmProperties, kTpmPtStartupClear, 1),
              ElementsAre(0x80, 0x01, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x01, 0x7A, 0x00, 0x00, 0x00, 0x06, 0x00,
                          0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x01));
}

// The size field says 0x10A, or 266, while only 11 bytes are present: the parser reports the field
// and leaves the comparison with the real length to its caller. Nine bytes are one short of a
// header and give no value.
TEST(TpmClient, Headers) {
  const std::vector<uint8_t> response = {0x80, 0x02, 0x00, 0x00, 0x01, 0x0A, 0x12, 0x34, 0x56, 0x78, 0xFF};
  const std::optional<ResponseHeader> header = ParseResponseHeader(response);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->tag, 0x8002);
  EXPECT_EQ(header->size, 0x10Au);
  EXPECT_EQ(header->code, 0x12345678u);
  EXPECT_FALSE(ParseResponseHeader(std::span(response).first(9)).has_value());
  EXPECT_EQ(CommandCodeOf(BuildShutdown()), kTpmCcShutdown);
  EXPECT_FALSE(CommandCodeOf(std::span(response).first(9)).has_value());
}

// Bits 0 to 3 are ph, sh, eh and phEnableNV. 0x80000007 sets the lowest three and bit 31, so a
// decoder that took the top bit for phEnableNV would fail here.
TEST(TpmClient, StartupClearBits) {
  const StartupClearState all = DecodeStartupClear(0x0000000F);
  EXPECT_TRUE(all.ph_enable && all.sh_enable && all.eh_enable && all.ph_enable_nv);
  // Bit 31 is orderly (the last shutdown was orderly), not phEnableNV.
  const StartupClearState orderly = DecodeStartupClear(0x80000007);
  EXPECT_FALSE(orderly.ph_enable_nv);
  const StartupClearState sh_only = DecodeStartupClear(0x00000002);
  EXPECT_FALSE(sh_only.ph_enable);
  EXPECT_TRUE(sh_only.sh_enable);
  EXPECT_FALSE(sh_only.eh_enable);
  EXPECT_FALSE(sh_only.ph_enable_nv);
}

TEST(TpmClient, Names) {
  const struct {
    uint32_t code;
    const char* name;
  } commands[] = {{0x144, "TPM2_Startup"},
                  {0x145, "TPM2_Shutdown"},
                  {0x121, "TPM2_HierarchyControl"},
                  {0x17A, "TPM2_GetCapability"},
                  {0x20000001, "TPM_CC_0x20000001"}};
  for (const auto& c : commands) EXPECT_EQ(CommandName(c.code), c.name);

  // When bit 7 is set, the code also says what it refers to. 0x1C4 has bit 6 set, so the 1 in bits
  // 8 to 11 is a parameter number; 0x185 has it clear, so the 1 is a handle. In 0x9A2 that field
  // is 9, or 8 + 1, meaning session 1. 0x907 has bit 7 clear, so its 9 is no session. Unknown
  // codes fall back to eight hex digits.
  const struct {
    uint32_t code;
    const char* name;
  } responses[] = {{0x000, "TPM_RC_SUCCESS"},
                   {0x100, "TPM_RC_INITIALIZE"},
                   {0x1C4, "TPM_RC_VALUE (parameter 1)"},
                   {0x185, "TPM_RC_HIERARCHY (handle 1)"},
                   {0x9A2, "TPM_RC_BAD_AUTH (session 1)"},
                   {0x907, "TPM_RC_LOCALITY"},
                   {0x80000000, "TPM_RC_0x80000000"},
                   {0x1FF, "TPM_RC_0x000001FF"}};
  for (const auto& r : responses) EXPECT_EQ(ResponseCodeName(r.code), r.name) << r.code;
}

// Answers every command with the given response.
using CannedEngine = test_support::ScriptedEngine;

TEST(TpmClient, PropertyQueryRejectsBadAnswers) {
  // A good answer has 27 bytes, 0x1B: the header, a one-byte flag, then capability, count,
  // property and value of four bytes each. The bad ones differ in one respect, such as a size of
  // 0x1C on 27 bytes, property 0x202 instead of 0x201, or a count of 0 that ends the answer at 19
  // bytes.
  const struct {
    const char* what;
    std::vector<uint8_t> response;
  } cases[] = {
      {"short", {0x80, 0x01, 0x00, 0x00}},
      {"failed", {0x80, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x00}},
      {"size field disagrees", {0x80, 0x01, 0x00, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x06, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x07}},
      {"other property", {0x80, 0x01, 0x00, 0x00, 0x00, 0x1B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x06, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x07}},
      {"no property",
       {0x80, 0x01, 0x00, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,
        0x00}},
  };
  for (const auto& c : cases) {
    CannedEngine engine(c.response);
    std::string error;
    EXPECT_FALSE(QueryStartupClear(engine, &error).has_value()) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  // The value 0x09 sets bits 0 and 3 only, so ph and phEnableNV are on and sh is off.
  CannedEngine good({0x80, 0x01, 0x00, 0x00, 0x00, 0x1B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x06, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x09});
  const std::optional<StartupClearState> state = QueryStartupClear(good);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->ph_enable);
  EXPECT_FALSE(state->sh_enable);
  EXPECT_TRUE(state->ph_enable_nv);
}

// The recorder owns the wrapped engine and passes its answers through unchanged. Power cycles are
// counted apart and do not appear among the exchanges.
TEST(RecordingEngine, RecordsExchangesInOrder) {
  const std::vector<uint8_t> answer = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x00};
  RecordingEngine recorder(std::make_unique<CannedEngine>(answer));
  EXPECT_FALSE(recorder.Saw(kTpmCcShutdown));
  EXPECT_EQ(recorder.Execute(BuildStartup(), 0), answer);
  recorder.PowerCycle();
  EXPECT_EQ(recorder.Execute(BuildShutdown(), 3), answer);

  ASSERT_EQ(recorder.exchanges().size(), 2u);
  EXPECT_EQ(recorder.exchanges()[0].command, BuildStartup());
  EXPECT_EQ(recorder.exchanges()[0].locality, 0);
  EXPECT_EQ(recorder.exchanges()[1].command, BuildShutdown());
  EXPECT_EQ(recorder.exchanges()[1].response, answer);
  EXPECT_EQ(recorder.exchanges()[1].locality, 3);
  EXPECT_EQ(recorder.power_cycles(), 1);
  EXPECT_TRUE(recorder.Saw(kTpmCcShutdown));
  // The canned answer carries 0x100, so a command counts as seen even when the TPM refused it. One
  // that was never sent has no code at all, which keeps it apart from success, code 0.
  EXPECT_EQ(recorder.LastResponseCode(kTpmCcShutdown), kTpmRcInitialize);
  EXPECT_FALSE(recorder.LastResponseCode(kTpmCcHierarchyControl).has_value());
}

}  // namespace
}  // namespace sim
