// What the two targets on the discrete instance share (discrete_fuzzer on a
// scripted TPM, models_fuzzer on the register models): the coarse timer
// that keeps 90-second waits quick, and the checks on a locality request's
// and a command's outcome.
#pragma once

#include <cstdint>

#include "dtpm/crb_transport.h"
#include "dtpm/fifo_transport.h"
#include "dtpm/transport_common.h"
#include "fuzz/fuzz_support.h"
#include "platform/pi.h"

namespace fuzz {

// One port read per 50 us makes every 30 us delay exactly two reads, so a
// fuzzed 90-second wait runs quickly; each poll then costs at most about
// 102 us of virtual time instead of 30.
inline constexpr uint32_t kCoarsePmReadNs = 50'000;
inline constexpr uint64_t kCoarsePollNsLimit = 102'000;
inline constexpr uint64_t kPollUs = PollStepMicroseconds;

// DiscreteRequestUse: one locality wait, of the FIFO or of the CRB.
inline void CheckRequestUse(EFI_STATUS status, uint64_t took_ns) {
  constexpr uint64_t kLocalityUs = FifoLocalityTimeout > CrbLocalityTimeout ? FifoLocalityTimeout : CrbLocalityTimeout;
  Check(status == EFI_SUCCESS || status == EFI_NOT_FOUND || status == EFI_TIMEOUT, "request-use status", status);
  Check(took_ns <= (kLocalityUs / kPollUs + 1) * kCoarsePollNsLimit + 1'000'000, "locality request took too long",
        took_ns);
}

inline void CountSubmitOutcome(EFI_STATUS status) {
  Stats::Count(status == EFI_SUCCESS            ? "submit: success"
               : status == EFI_BUFFER_TOO_SMALL ? "submit: buffer too small"
               : status == EFI_UNSUPPORTED      ? "submit: unsupported"
                                                : "submit: other failure");
}

inline void CheckSubmitStatus(EFI_STATUS status) {
  Check(status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL || status == EFI_UNSUPPORTED ||
            status == EFI_DEVICE_ERROR || status == EFI_INVALID_PARAMETER,
        "unexpected status", status);
}

}  // namespace fuzz
