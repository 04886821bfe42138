// The discrete TPM instance: registration, interface detection and its
// caches, dispatch to the FIFO or CRB transport, and the interface-selector
// lock.
#include "dtpm/discrete.h"

#include "dtpm/crb_transport.h"
#include "dtpm/discrete_internal.h"
#include "dtpm/fifo_transport.h"
#include "dtpm/transport_common.h"
#include "platform/pei_services.h"
#include "platform/tpm_registers.h"

namespace {

// TPM_INTERFACE_ID fields as the detection compares them.
constexpr uint32_t InterfaceIdVersionCrb = 1 << 4;

bool IsCrbInterface(uint32_t InterfaceId) {
  return (InterfaceId & TPM_INTERFACE_ID_TYPE) == TPM_INTERFACE_ID_TYPE_CRB &&
         (InterfaceId & TPM_INTERFACE_ID_VERSION) == InterfaceIdVersionCrb &&
         (InterfaceId & TPM_INTERFACE_ID_CAP_CRB) != 0;
}

bool IsPtpFifoInterface(uint32_t InterfaceId, uint32_t Capability) {
  return (InterfaceId & (TPM_INTERFACE_ID_TYPE | TPM_INTERFACE_ID_VERSION)) == 0 &&
         (InterfaceId & TPM_INTERFACE_ID_CAP_FIFO) != 0 &&
         (Capability & TPM_INTF_CAPABILITY_VERSION) == TPM_INTF_CAPABILITY_VERSION_TPM20;
}

}  // namespace

const TpmDeviceEntry DiscreteTpmEntry = {DiscreteTpmGuid, DiscreteSubmitCommand, DiscreteRequestUse};

EFI_STATUS DiscreteInstanceStart() {
  const EFI_STATUS status = RegisterTpmDevice(&DiscreteTpmEntry);
  // Not the selected device (or none is selected): the router keeps it as a
  // candidate at most, and the TPM is left alone.
  if (status == EFI_UNSUPPORTED) return EFI_SUCCESS;
  if (EfiError(status)) return status;

  if (PcdRead8(InterfaceTypeCache) == PcdNotYetKnown) {
    IgnoreStatus(PcdWrite8(InterfaceTypeCache, DetectInterfaceType()));
  }
  if (PcdRead8(InterfaceTypeCache) == InterfaceCrb && PcdRead8(IdleBypassCache) == PcdNotYetKnown) {
    const bool idleBypass = (ReadRegister(TPM_INTERFACE_ID) & TPM_INTERFACE_ID_CAP_CRB_IDLE_BYPASS) != 0;
    IgnoreStatus(PcdWrite8(IdleBypassCache, idleBypass ? 1 : 0));
  }
  return EFI_SUCCESS;
}

uint8_t DetectInterfaceType() {
  if (ReadRegister(TPM_ACCESS) == NoDeviceByte) return InterfaceAbsent;
  const uint32_t interfaceId = ReadRegister(TPM_INTERFACE_ID);
  const uint32_t capability = ReadRegister(TPM_INTF_CAPABILITY);
  if (IsCrbInterface(interfaceId)) return InterfaceCrb;
  if (IsPtpFifoInterface(interfaceId, capability)) return InterfaceFifo;
  return InterfaceTis;
}

EFI_STATUS EFIAPI DiscreteSubmitCommand(uint32_t InputSize, const uint8_t* InputBlock, uint32_t* OutputSize,
                                        uint8_t* OutputBlock) {
  switch (PcdRead8(InterfaceTypeCache)) {
    case InterfaceTis:
    case InterfaceFifo:
      return FifoSubmitCommand(InputBlock, InputSize, OutputBlock, OutputSize);
    case InterfaceCrb:
      return CrbSubmitCommand(InputBlock, InputSize, OutputBlock, OutputSize);
    default:
      return EFI_NOT_FOUND;
  }
}

EFI_STATUS EFIAPI DiscreteRequestUse() {
  switch (PcdRead8(InterfaceTypeCache)) {
    case InterfaceTis:
    case InterfaceFifo:
      return FifoRequestUse();
    case InterfaceCrb:
      return CrbRequestUse();
    default:
      return EFI_NOT_FOUND;
  }
}

EFI_STATUS LockInterfaceSelector() {
  // Decided on the registers alone: an absent TPM reads all ones and passes
  // neither test.
  const uint32_t interfaceId = ReadRegister(TPM_INTERFACE_ID);
  const uint32_t capability = ReadRegister(TPM_INTF_CAPABILITY);
  if (!IsCrbInterface(interfaceId) && !IsPtpFifoInterface(interfaceId, capability)) return EFI_UNSUPPORTED;
  WriteRegister(TPM_INTERFACE_ID, ReadRegister(TPM_INTERFACE_ID) | TPM_INTERFACE_ID_INT_SEL_LOCK);
  return EFI_SUCCESS;
}
