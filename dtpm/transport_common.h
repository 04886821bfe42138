// Inside the discrete instance: what its two transports and their locality
// requests share. Not included by other module folders.
#pragma once

#include "platform/efi.h"
#include "platform/tpm20.h"
#include "platform/tpm_registers.h"

// Every wait of the discrete instance polls in steps of this many
// microseconds (DelayMicroseconds) and counts the steps, not real time.
inline constexpr uint32_t PollStepMicroseconds = 30;

template <typename T>
struct SameType {
  using Type = T;
};

// Polls an 8- or 32-bit register in PollStepMicroseconds steps until every
// bit of SetMask reads 1 and every bit of ClearMask reads 0. EFI_SUCCESS, or
// EFI_TIMEOUT once the elapsed count of steps reaches TimeoutMicroseconds; a
// time-out of 0 gives EFI_TIMEOUT without a read. No read follows the last
// delay. (Defined for both widths in transport_common.cpp.)
template <typename Width>
EFI_STATUS WaitRegister(TpmRegister<Width> Register, typename SameType<Width>::Type SetMask,
                        typename SameType<Width>::Type ClearMask, uint32_t TimeoutMicroseconds);
extern template EFI_STATUS WaitRegister<uint8_t>(TpmRegister8, uint8_t, uint8_t, uint32_t);
extern template EFI_STATUS WaitRegister<uint32_t>(TpmRegister32, uint32_t, uint32_t, uint32_t);
