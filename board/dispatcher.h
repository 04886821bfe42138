// The PEI core's dispatcher: calls the volume's PEIMs in place, each once its
// dependency expression holds, in volume order; a PEIM whose expression is
// false is deferred and tried again after every PPI installation.
#pragma once

#include "board/firmware_volume.h"
#include "pei_foundation/foundation.h"

namespace board {

inline constexpr uint32_t kMaxVolumeFiles = 8;

enum class PeimState : uint8_t { Pending, Dispatched, Refused };

struct Dispatcher {
  ExecutableFile files[kMaxVolumeFiles];
  PeimState state[kMaxVolumeFiles];
  uint32_t count;
  // The PEIMs called so far, by index into `files`, in dispatch order.
  uint32_t order[kMaxVolumeFiles];
  EFI_STATUS status[kMaxVolumeFiles];  // what each PEIM's entry point returned, by index into `files`
  uint32_t dispatched;
  uint32_t ppis_seen;  // the foundation's PPI installations at the last pass
};

// Scans the boot firmware volume; a fault in it or in a PEIM's image ends
// the run with the fail code. Files PI says not to run (deleted or invalid,
// a failing data checksum, data off its declared alignment) are left out,
// each refused PEIM named on the console, and the boot goes on.
void StartDispatcher(Dispatcher* dispatcher, uint32_t volume_base, uint32_t volume_size);

// Dispatches every PEIM whose dependency expression holds, until a pass
// calls none and installs no PPI. A malformed expression keeps that PEIM
// from ever running; the boot goes on. Call again after the PEI core
// installs a PPI itself.
void Dispatch(Dispatcher* dispatcher, pei::Foundation* foundation);

// True when the PEIM with this file name was called.
bool WasDispatched(const Dispatcher& dispatcher, const EFI_GUID& name);

}  // namespace board
