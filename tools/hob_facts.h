// What the boot left in the HOB list, read from the list's bytes alone (the
// PHIT HOB to the end of the end-of-list HOB), so that the simulated
// platform and the QEMU board, which hands its list over as bytes, are read
// by the same code: the router HOBs, the LocalityStateHob and the
// performance records.
//
// The list is walked as the module walks it: from the PHIT HOB to the
// end-of-list HOB it records, ending early at a HOB too short to step over
// or running past that end. Router HOBs shorter than their layout are passed
// over, as the router passes them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/pi.h"
#include "sim/perf_records.h"

namespace tool {

struct HobFacts {
  std::optional<EFI_GUID> active;                   // the first whole ActiveDeviceHob's DeviceGuid
  std::optional<EFI_GUID> pending;                  // the first whole PendingSelectionHob's GUID
  std::vector<EFI_GUID> candidates;                 // each whole CandidateDeviceHob's DeviceGuid, in list order
  std::optional<uint32_t> recorded_locality_state;  // the first LocalityStateHob's first word, if it holds one
  std::vector<sim::PerfRecord> perf_records;
};

HobFacts ReadHobFacts(const std::vector<uint8_t>& list);

}  // namespace tool
