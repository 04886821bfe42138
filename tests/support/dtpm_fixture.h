// What the discrete-instance tests share: a simulated platform with a
// scripted register block at 0xFED40000, and response blocks.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/pei_environment.h"
#include "sim/tpm_register_map.h"
#include "tests/support/response_block.h"
#include "tests/support/scripted_registers.h"

namespace tpmtest {

// Register offsets of locality 0 (sim/tpm_register_map.h).
inline constexpr uint32_t kAccess = sim::fifo::kAccess.offset, kLocCtrl = sim::crb::kLocCtrl.offset,
                          kLocSts = sim::crb::kLocSts.offset, kIntfCapability = sim::fifo::kIntfCapability.offset,
                          kSts = sim::fifo::kSts.offset, kBurstLow = sim::fifo::kBurstCountLow.offset,
                          kBurstHigh = sim::fifo::kBurstCountHigh.offset, kFifo = sim::fifo::kDataFifo.offset,
                          kInterfaceId = sim::fifo::kInterfaceId.offset, kCrbReq = sim::crb::kCtrlReq.offset,
                          kCrbSts = sim::crb::kCtrlSts.offset, kCrbCancel = sim::crb::kCtrlCancel.offset,
                          kCrbStart = sim::crb::kCtrlStart.offset, kCrbCmdSize = sim::crb::kCtrlCmdSize.offset,
                          kCrbCmdLaddr = sim::crb::kCtrlCmdLaddr.offset, kCrbCmdHaddr = sim::crb::kCtrlCmdHaddr.offset,
                          kCrbRspSize = sim::crb::kCtrlRspSize.offset, kCrbRspAddr = sim::crb::kCtrlRspAddr.offset,
                          kCrbRspAddrHigh = sim::crb::kCtrlRspAddrHigh.offset;

// TPM2_Startup(SU_CLEAR).
inline const std::vector<uint8_t> kStartup = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x44, 0x00, 0x00};

using test_support::ResponseBlock;

class DiscreteFixture : public ::testing::Test {
 protected:
  DiscreteFixture() : regs(env.machine) { env.machine.Map(sim::kTpmBaseAddress, sim::kTpmLocalityStride, &regs); }
  ~DiscreteFixture() override { env.machine.Unmap(&regs); }

  // Waits of tens of virtual seconds: a coarser PM-timer read keeps each
  // 30-microsecond delay to a few reads, and the machine's own trace is off
  // (the scripted block keeps its compact log). Polls are counted, not
  // timed, so nothing the tests check depends on either.
  void CoarseTimer() {
    env.machine.timing.io_read_ns = 10'000;
    env.machine.record_trace = false;
  }

  sim::PeiEnvironment env;
  ScriptedRegisters regs;
};

template <typename Case>
std::string Label(const ::testing::TestParamInfo<Case>& p) {
  return p.param.label;
}

}  // namespace tpmtest
