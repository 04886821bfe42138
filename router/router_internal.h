// Inside the router, for its tests: the candidate list behind
// RegisterTpmDevice and FindActiveDevice. Not included by other module
// folders.
#pragma once

#include "router/router.h"

// The entry of the first CandidateDeviceHob with that DeviceGuid, or null.
TpmDeviceEntry* FindCandidateDevice(const EFI_GUID* DeviceGuid);

// Stores Entry over the candidate with its DeviceGuid, or in a new
// CandidateDeviceHob. EFI_SUCCESS or EFI_OUT_OF_RESOURCES.
EFI_STATUS SaveCandidateDevice(const TpmDeviceEntry* Entry);
