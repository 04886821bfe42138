// The discrete instance over a scripted register block: detection from the
// identification registers, the start-up caches, dispatch on the cached
// type, the CRB locality request and the interface-selector lock.
#include "dtpm/discrete.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "crbonly/crbonly.h"
#include "dtpm/crb_transport.h"
#include "dtpm/discrete_internal.h"
#include "tests/support/dtpm_fixture.h"

namespace {

using namespace tpmtest;

// --- detection

struct DetectCase {
  const char* label;
  uint8_t access;
  uint32_t interface_id;
  uint32_t capability;
  uint8_t type;
};
void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.label; }

class DetectInterface : public DiscreteFixture, public ::testing::WithParamInterface<DetectCase> {};

TEST_P(DetectInterface, TypeFromTheIdentificationRegisters) {
  const DetectCase& c = GetParam();
  regs.Set(kAccess, c.access);
  regs.Set(kInterfaceId, c.interface_id);
  regs.Set(kIntfCapability, c.capability);
  EXPECT_EQ(DetectInterfaceType(), c.type);

  // Presence byte first; then both identification registers, each once and
  // 32 bits wide, before any decision; nothing for an absent TPM.
  const auto& e = regs.Events();
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e[0].offset, kAccess);
  EXPECT_EQ(e[0].width, 1);
  const uint32_t reads = c.type == InterfaceAbsent ? 0 : 1;
  EXPECT_EQ(regs.ReadsOf(kInterfaceId), reads);
  EXPECT_EQ(regs.ReadsOf(kIntfCapability), reads);
  if (reads != 0) {
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[1].offset, kInterfaceId);
    EXPECT_EQ(e[1].width, 4);
    EXPECT_EQ(e[2].offset, kIntfCapability);
    EXPECT_EQ(e[2].width, 4);
  }
  EXPECT_TRUE(regs.Writes().empty());
}

const DetectCase kDetectCases[] = {
    {"CrbIdleBypass", 0x00, 0x00004211, 0, InterfaceCrb},
    {"CrbNoIdleBypass", 0x00, 0x00004011, 0, InterfaceCrb},
    {"CrbAlsoFifoCapable", 0x81, 0x00006011, 0x30000000, InterfaceCrb},
    {"CrbWithoutBit14IsTis", 0x00, 0x00000211, 0, InterfaceTis},
    {"CrbTypeVersion0IsTis", 0x00, 0x00004001, 0, InterfaceTis},
    {"CrbVersion2IsTis", 0x00, 0x00004021, 0, InterfaceTis},
    {"PtpFifo", 0x81, 0x00002000, 0x30000000, InterfaceFifo},
    {"PtpFifoOtherCapabilityBits", 0x81, 0x00002000, 0xB0FFFFFF, InterfaceFifo},
    {"FifoCapabilityVersion0IsTis", 0x81, 0x00002000, 0x00000000, InterfaceTis},
    {"FifoCapabilityVersion2IsTis", 0x81, 0x00002000, 0x20000000, InterfaceTis},
    {"FifoCapabilityVersion7IsTis", 0x81, 0x00002000, 0x70000000, InterfaceTis},
    {"FifoWithoutBit13IsTis", 0x81, 0x00000000, 0x30000000, InterfaceTis},
    {"FifoTypeNonZeroIsTis", 0x81, 0x00002001, 0x30000000, InterfaceTis},
    {"FifoVersionNonZeroIsTis", 0x81, 0x00002010, 0x30000000, InterfaceTis},
    {"IdentifierAllOnesIsTis", 0x00, 0xFFFFFFFF, 0xFFFFFFFF, InterfaceTis},
    {"PresenceByte0xFEIsPresent", 0xFE, 0x00004011, 0, InterfaceCrb},
    {"Absent", 0xFF, 0x00004011, 0x30000000, InterfaceAbsent},
};

INSTANTIATE_TEST_SUITE_P(Table, DetectInterface, ::testing::ValuesIn(kDetectCases), Label<DetectCase>);

// --- start-up and the caches

enum class Selection { Discrete, None, Other };

struct StartCase {
  const char* label;
  Selection selection;
  uint8_t type_before, bypass_before;
  uint8_t access;
  uint32_t interface_id;
  uint32_t capability;
  uint8_t type_after, bypass_after;
  uint32_t accesses;  // register accesses of the whole start-up
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.label; }

class DiscreteStart : public DiscreteFixture, public ::testing::WithParamInterface<StartCase> {};

TEST_P(DiscreteStart, CachesFilledOnlyWhenActiveAndUnknown) {
  const StartCase& c = GetParam();
  if (c.selection == Selection::Discrete) env.SetSelection(DiscreteTpmGuid);
  if (c.selection == Selection::Other) env.SetSelection(CrbOnlyTpmGuid);
  env.SetPcd8(InterfaceTypeCache, c.type_before);
  env.SetPcd8(IdleBypassCache, c.bypass_before);
  regs.Set(kAccess, c.access);
  regs.Set(kInterfaceId, c.interface_id);
  regs.Set(kIntfCapability, c.capability);

  EXPECT_EQ(DiscreteInstanceStart(), EFI_SUCCESS);
  EXPECT_EQ(env.Pcd8(InterfaceTypeCache), c.type_after);
  EXPECT_EQ(env.Pcd8(IdleBypassCache), c.bypass_after);
  EXPECT_EQ(regs.AccessCount(), c.accesses);
  EXPECT_TRUE(regs.Writes().empty());
}

const StartCase kStartCases[] = {
    {"CrbWithBypass", Selection::Discrete, 0xFF, 0xFF, 0x00, 0x4211, 0, InterfaceCrb, 1, 4},
    {"CrbWithoutBypass", Selection::Discrete, 0xFF, 0xFF, 0x00, 0x4011, 0, InterfaceCrb, 0, 4},
    {"PtpFifoLeavesBypass", Selection::Discrete, 0xFF, 0xFF, 0x81, 0x2000, 0x30000000, InterfaceFifo, 0xFF, 3},
    {"TisLeavesBypass", Selection::Discrete, 0xFF, 0xFF, 0x81, 0x2000, 0, InterfaceTis, 0xFF, 3},
    {"AbsentCached", Selection::Discrete, 0xFF, 0xFF, 0xFF, 0x4211, 0, InterfaceAbsent, 0xFF, 1},
    {"TypeKnownNotProbed", Selection::Discrete, InterfaceFifo, 0xFF, 0x00, 0x4211, 0, InterfaceFifo, 0xFF, 0},
    {"CrbAndBypassKnown", Selection::Discrete, InterfaceCrb, 0, 0x00, 0x4211, 0, InterfaceCrb, 0, 0},
    // A known CRB type with an unknown capability: only the identifier is
    // read.
    {"CrbKnownBypassRead", Selection::Discrete, InterfaceCrb, 0xFF, 0x00, 0x4211, 0, InterfaceCrb, 1, 1},
    // A cached type the module never writes stays as it is.
    {"ForeignTypeKept", Selection::Discrete, 0x07, 0xFF, 0x00, 0x4211, 0, 0x07, 0xFF, 0},
    // Not the active device: nothing probed, nothing written.
    {"NothingSelected", Selection::None, 0xFF, 0xFF, 0x00, 0x4211, 0, 0xFF, 0xFF, 0},
    {"OtherDeviceSelected", Selection::Other, 0xFF, 0xFF, 0x00, 0x4211, 0, 0xFF, 0xFF, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, DiscreteStart, ::testing::ValuesIn(kStartCases), Label<StartCase>);

class DiscreteStartFailure : public DiscreteFixture {};

TEST_F(DiscreteStartFailure, RouterOutOfResourcesIsReturnedWithoutSideEffects) {
  env.SetSelection(DiscreteTpmGuid);
  regs.Set(kInterfaceId, 0x4211);
  env.foundation().FailCreateHob(0, 100);
  EXPECT_EQ(DiscreteInstanceStart(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(regs.AccessCount(), 0u);
  EXPECT_EQ(env.Pcd8(InterfaceTypeCache), 0xFF);
  EXPECT_EQ(env.Pcd8(IdleBypassCache), 0xFF);
}

TEST_F(DiscreteStartFailure, SecondStartProbesNothing) {
  env.SetSelection(DiscreteTpmGuid);
  regs.Set(kInterfaceId, 0x4211);
  ASSERT_EQ(DiscreteInstanceStart(), EFI_SUCCESS);
  regs.ClearEvents();
  regs.Set(kInterfaceId, 0x2000);  // the registers change; the caches do not
  EXPECT_EQ(DiscreteInstanceStart(), EFI_SUCCESS);
  EXPECT_EQ(regs.AccessCount(), 0u);
  EXPECT_EQ(env.Pcd8(InterfaceTypeCache), InterfaceCrb);
  EXPECT_EQ(env.Pcd8(IdleBypassCache), 1);
}

// A platform whose PCD database refuses the write of token 3 (here: the
// token is stored as a BOOLEAN, so PcdWrite8 answers EFI_INVALID_PARAMETER
// and changes nothing). The start-up reads the token again after writing
// it: still unknown, so the CRB TPM's idle-bypass capability is not read
// and token 25 is not written.
TEST_F(DiscreteStartFailure, RefusedTypeWriteIsReadBackAndStopsTheBypassCaching) {
  env.SetSelection(DiscreteTpmGuid);
  env.foundation().SetPcdBoolean(InterfaceTypeCache, 1);
  env.foundation().FindPcd(InterfaceTypeCache)->data[0] = PcdNotYetKnown;
  regs.Set(kAccess, 0x00);
  regs.Set(kInterfaceId, 0x4211);  // a CRB TPM with idle bypass
  EXPECT_EQ(DiscreteInstanceStart(), EFI_SUCCESS);
  EXPECT_EQ(env.Pcd8(InterfaceTypeCache), PcdNotYetKnown);
  EXPECT_EQ(env.Pcd8(IdleBypassCache), PcdNotYetKnown);
  EXPECT_EQ(regs.AccessCount(), 3u);  // the detection's three reads only
}

// Nothing mapped at 0xFED40000: every read is all ones.
TEST(DiscreteAbsent, NoTpmIsCachedAbsentAndEveryOperationRefused) {
  sim::PeiEnvironment env;
  env.SetSelection(DiscreteTpmGuid);
  ASSERT_EQ(DiscreteInstanceStart(), EFI_SUCCESS);
  EXPECT_EQ(env.Pcd8(InterfaceTypeCache), InterfaceAbsent);
  EXPECT_EQ(env.Pcd8(IdleBypassCache), 0xFF);

  uint8_t out[16];
  uint32_t size = sizeof(out);
  EXPECT_EQ(DiscreteTpmEntry.SubmitCommand(12, kStartup.data(), &size, out), EFI_NOT_FOUND);
  EXPECT_EQ(size, sizeof(out));
  EXPECT_EQ(DiscreteTpmEntry.RequestUse(), EFI_NOT_FOUND);
  EXPECT_EQ(LockInterfaceSelector(), EFI_UNSUPPORTED);
  // One presence read at start-up, the lock's two identification reads,
  // and no write at all.
  ASSERT_EQ(env.machine.Trace().size(), 3u);
  for (const auto& access : env.machine.Trace()) EXPECT_FALSE(access.write);
  EXPECT_EQ(env.machine.Trace()[0].address, 0xFED40000u);
  EXPECT_EQ(env.machine.Trace()[0].width, 1);
}

// --- dispatch on the cached type

// A FIFO TPM that takes and answers a Startup at once, and a CRB TPM that
// does the same; the scripts do not disturb each other.
void ScriptFifoExchange(ScriptedRegisters& regs, const std::vector<uint8_t>& response) {
  regs.Script(kSts, {{0x40, 1}, {0x80, 1}, {0x90}});
  regs.Set(kBurstLow, 0x40);
  regs.Set(kBurstHigh, 0);
  regs.fifo_out.assign(response.begin(), response.end());
}
void ScriptCrbExchange(ScriptedRegisters& regs, const std::vector<uint8_t>& response) {
  regs.Set(kCrbReq, 0);
  regs.Set(kCrbSts, 0);
  regs.Set(kCrbStart, 0);
  regs.SetBuffer(response);
}

enum class Path { Fifo, Crb, None };

struct DispatchCase {
  const char* label;
  uint8_t cached;
  Path path;
};
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.label; }

class DiscreteDispatch : public DiscreteFixture, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DiscreteDispatch, SubmitGoesToTheCachedTransportWithItsStatus) {
  const DispatchCase& c = GetParam();
  env.SetPcd8(InterfaceTypeCache, c.cached);
  // The TPM answers with TPM_ST_RSP_COMMAND so that the transport's own
  // status (EFI_UNSUPPORTED) shows that it passes through unchanged.
  const auto response = ResponseBlock(0x00C4, 10, 10);
  ScriptFifoExchange(regs, response);
  ScriptCrbExchange(regs, response);

  uint8_t out[32];
  std::memset(out, 0xCC, sizeof(out));
  uint32_t size = sizeof(out);
  const EFI_STATUS status = DiscreteTpmEntry.SubmitCommand(12, kStartup.data(), &size, out);
  EXPECT_EQ(size, sizeof(out));
  switch (c.path) {
    case Path::Fifo:
      EXPECT_EQ(status, EFI_UNSUPPORTED);
      EXPECT_EQ(regs.fifo_in, kStartup);
      EXPECT_EQ(regs.WritesTo(kCrbStart), 0u);
      break;
    case Path::Crb:
      EXPECT_EQ(status, EFI_UNSUPPORTED);
      EXPECT_TRUE(std::equal(kStartup.begin(), kStartup.end(), regs.written.begin()));
      EXPECT_TRUE(regs.fifo_in.empty());
      break;
    case Path::None:
      EXPECT_EQ(status, EFI_NOT_FOUND);
      EXPECT_EQ(regs.AccessCount(), 0u);
      for (uint8_t b : out) EXPECT_EQ(b, 0xCC);
      break;
  }
}

TEST_P(DiscreteDispatch, RequestUseGoesToTheCachedLocalityRequest) {
  const DispatchCase& c = GetParam();
  env.SetPcd8(InterfaceTypeCache, c.cached);
  regs.Script(kAccess, {{0x81, 1}, {0xA1}});
  regs.Set(kLocSts, 1);
  const EFI_STATUS status = DiscreteTpmEntry.RequestUse();
  switch (c.path) {
    case Path::Fifo:
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(regs.ControlWrites(), (std::vector<RegisterWrite>{{kAccess, 1, 0x02}}));
      break;
    case Path::Crb:
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(regs.ControlWrites(), (std::vector<RegisterWrite>{{kLocCtrl, 4, 1}}));
      break;
    case Path::None:
      EXPECT_EQ(status, EFI_NOT_FOUND);
      EXPECT_EQ(regs.AccessCount(), 0u);
      break;
  }
}

const DispatchCase kDispatchCases[] = {
    {"Tis", InterfaceTis, Path::Fifo}, {"PtpFifo", InterfaceFifo, Path::Fifo},
    {"Crb", InterfaceCrb, Path::Crb},  {"Absent", InterfaceAbsent, Path::None},
    {"Four", 4, Path::None},           {"NotYetDetected", 0xFF, Path::None},
    {"HighValue", 0x80, Path::None},
};

INSTANTIATE_TEST_SUITE_P(Table, DiscreteDispatch, ::testing::ValuesIn(kDispatchCases), Label<DispatchCase>);

TEST(DiscreteEntry, RecordNamesTheDiscreteDevice) {
  EXPECT_EQ(std::memcmp(&DiscreteTpmEntry.DeviceGuid, &DiscreteTpmGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(DiscreteTpmEntry.SubmitCommand, &DiscreteSubmitCommand);
  EXPECT_EQ(DiscreteTpmEntry.RequestUse, &DiscreteRequestUse);
}

// --- CRB locality request

class CrbLocality : public DiscreteFixture {};

TEST_F(CrbLocality, AbsentTpmIsNotFoundWithNothingWritten) {
  regs.Set(kAccess, 0xFF);
  EXPECT_EQ(CrbRequestUse(), EFI_NOT_FOUND);
  EXPECT_TRUE(regs.Writes().empty());
  EXPECT_EQ(regs.ReadsOf(kLocSts), 0u);
}

TEST_F(CrbLocality, GrantIsPolledTo750000MicrosecondsAndNotWithdrawn) {
  struct {
    uint32_t late_reads;  // reads of TPM_LOC_STS that do not yet show the grant
    EFI_STATUS status;
    uint32_t sts_reads;
  } cases[] = {{0, EFI_SUCCESS, 1}, {3, EFI_SUCCESS, 4}, {24999, EFI_SUCCESS, 25000}, {25000, EFI_TIMEOUT, 25000}};
  for (const auto& c : cases) {
    regs.ClearEvents();
    regs.Set(kAccess, 0x00);
    regs.Hold(kLocSts, 0, c.late_reads, 1);
    EXPECT_EQ(CrbRequestUse(), c.status) << c.late_reads;
    EXPECT_EQ(regs.ReadsOf(kLocSts), c.sts_reads) << c.late_reads;
    EXPECT_EQ(regs.ControlWrites(), (std::vector<RegisterWrite>{{kLocCtrl, 4, 1}})) << c.late_reads;
  }
}

// --- interface-selector lock

struct LockCase {
  const char* label;
  uint32_t first_id;
  uint32_t second_id;  // what the read before the write shows
  uint32_t capability;
  EFI_STATUS status;
  bool writes;
};
void PrintTo(const LockCase& c, std::ostream* os) { *os << c.label; }

class SelectorLock : public DiscreteFixture, public ::testing::WithParamInterface<LockCase> {};

TEST_P(SelectorLock, LockWrittenBackOverTheSecondRead) {
  const LockCase& c = GetParam();
  // The decision rests on the registers alone: the cache says absent.
  env.SetPcd8(InterfaceTypeCache, InterfaceAbsent);
  regs.Script(kInterfaceId, {{c.first_id, 1}, {c.second_id}});
  regs.Set(kIntfCapability, c.capability);
  regs.Set(kAccess, 0xFF);
  EXPECT_EQ(LockInterfaceSelector(), c.status);
  EXPECT_EQ(regs.ReadsOf(kAccess), 0u);
  EXPECT_EQ(regs.ReadsOf(kIntfCapability), 1u);
  if (c.writes) {
    EXPECT_EQ(regs.ReadsOf(kInterfaceId), 2u);
    EXPECT_EQ(regs.Writes(), (std::vector<RegisterWrite>{{kInterfaceId, 4, c.second_id | 0x80000}}));
  } else {
    EXPECT_EQ(regs.ReadsOf(kInterfaceId), 1u);
    EXPECT_TRUE(regs.Writes().empty());
  }
}

const LockCase kLockCases[] = {
    {"Crb", 0x4011, 0x4011, 0, EFI_SUCCESS, true},
    {"CrbOtherBitsKept", 0x4211, 0x12344211, 0, EFI_SUCCESS, true},
    {"PtpFifo", 0x2000, 0x2000, 0x30000000, EFI_SUCCESS, true},
    {"AlreadyLocked", 0x84011, 0x84011, 0, EFI_SUCCESS, true},
    {"Tis", 0x0000, 0x0000, 0x00000000, EFI_UNSUPPORTED, false},
    {"FifoWrongCapability", 0x2000, 0x2000, 0x10000000, EFI_UNSUPPORTED, false},
    {"CrbWithoutBit14", 0x0011, 0x0011, 0, EFI_UNSUPPORTED, false},
    {"AllOnes", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, EFI_UNSUPPORTED, false},
};

INSTANTIATE_TEST_SUITE_P(Table, SelectorLock, ::testing::ValuesIn(kLockCases), Label<LockCase>);

}  // namespace
