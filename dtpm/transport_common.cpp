// The one register wait of the discrete instance, at the two widths its
// transports poll: TPM_ACCESS and TPM_STS bytes (FIFO), control-area and
// locality words (CRB).
#include "dtpm/transport_common.h"

#include "timer/timer.h"

template <typename Width>
EFI_STATUS WaitRegister(TpmRegister<Width> Register, typename SameType<Width>::Type SetMask,
                        typename SameType<Width>::Type ClearMask, uint32_t TimeoutMicroseconds) {
  if (TimeoutMicroseconds == 0) return EFI_TIMEOUT;
  uint32_t elapsed = 0;
  for (;;) {
    const Width value = ReadRegister(Register);
    if ((value & SetMask) == SetMask && (value & ClearMask) == 0) return EFI_SUCCESS;
    DelayMicroseconds(PollStepMicroseconds);
    elapsed += PollStepMicroseconds;
    if (elapsed >= TimeoutMicroseconds) return EFI_TIMEOUT;
  }
}

template EFI_STATUS WaitRegister<uint8_t>(TpmRegister8, uint8_t, uint8_t, uint32_t);
template EFI_STATUS WaitRegister<uint32_t>(TpmRegister32, uint32_t, uint32_t, uint32_t);
