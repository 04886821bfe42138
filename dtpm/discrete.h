// Discrete TPM instance: a TPM 2.0 behind the register block at 0xFED40000,
// reached by the TIS FIFO, PTP FIFO or PTP CRB interface it reports.
#pragma once

#include "router/router.h"

inline constexpr EFI_GUID DiscreteTpmGuid = {
    0x286BF25A, 0xC2C3, 0x408C, {0xB3, 0xB4, 0x25, 0xE6, 0x75, 0x8B, 0x73, 0x17}};

// Interface types as cached in InterfaceTypeCache (PCD token 3).
inline constexpr uint8_t InterfaceTis = 0;
inline constexpr uint8_t InterfaceFifo = 1;
inline constexpr uint8_t InterfaceCrb = 2;
inline constexpr uint8_t InterfaceAbsent = 3;
inline constexpr uint8_t PcdNotYetKnown = 0xFF;  // tokens 3 and 25 before detection

extern const TpmDeviceEntry DiscreteTpmEntry;

// Registers DiscreteTpmEntry and, only when the router makes it the active
// device, detects and caches the interface type (token 3) and, for a CRB
// TPM, the idle-bypass capability (token 25). EFI_SUCCESS, or the router's
// failure other than EFI_UNSUPPORTED.
EFI_STATUS DiscreteInstanceStart();

// SubmitCommand of DiscreteTpmEntry: dispatches on the cached interface type
// to the FIFO or CRB transport. EFI_NOT_FOUND, with no register touched, when
// the cache holds no known type.
EFI_STATUS EFIAPI DiscreteSubmitCommand(uint32_t InputSize, const uint8_t* InputBlock, uint32_t* OutputSize,
                                        uint8_t* OutputBlock);

// RequestUse of DiscreteTpmEntry: requests locality 0 by the cached
// interface type. EFI_NOT_FOUND when the cache holds no known type.
EFI_STATUS EFIAPI DiscreteRequestUse();

// Sets the interface-selector lock (bit 19 of TPM_INTERFACE_ID) of a CRB or
// PTP FIFO TPM. EFI_UNSUPPORTED, with nothing written, for a TIS TPM or when
// no TPM answers.
EFI_STATUS LockInterfaceSelector();
