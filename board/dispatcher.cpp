// PEIM dispatch by dependency expression.
#include "board/dispatcher.h"

#include "board/console.h"
#include "board/guid.h"
#include "board/io.h"
#include "pei_foundation/dependency.h"

namespace board {
namespace {

// Callback for EvaluateDepex; `context` is the foundation that Dispatch passes along. A PPI counts
// as installed when its first instance can be located, and the pointer found is not used.
bool PpiInstalled(const EFI_GUID& guid, void* context) {
  const auto* foundation = static_cast<const pei::Foundation*>(context);
  void* ppi = nullptr;
  return !EfiError(foundation->LocatePpi(&guid, 0, nullptr, &ppi));
}

void PrintPeim(const ExecutableFile& file) {
  Print("board: PEIM ");
  Print(file.ui_name[0] != '\0' ? file.ui_name : "(unnamed)");
}

[[noreturn]] void VolumeFail(const char* what, const char* detail) {
  Print("board: fail: ");
  Print(what);
  Print(": ");
  Print(detail);
  Print("\n");
  Exit(kFailCode);
}

}  // namespace

void StartDispatcher(Dispatcher* dispatcher, uint32_t volume_base, uint32_t volume_size) {
  const VolumeScan scan =
      ScanVolume(At<const uint8_t>(volume_base), volume_base, volume_size, dispatcher->files, kMaxVolumeFiles);
  if (scan.problem != nullptr) VolumeFail("firmware volume", scan.problem);
  // The arrays hold kMaxVolumeFiles entries, so a ninth file must end the run before the count
  // serves as a loop limit.
  if (scan.file_count > kMaxVolumeFiles) VolumeFail("firmware volume", "too many executable files");
  dispatcher->count = scan.file_count;
  dispatcher->dispatched = 0;
  dispatcher->ppis_seen = 0;
  if (scan.passed_over != 0) {
    Print("board: firmware volume: ");
    PrintDecimal(scan.passed_over);
    Print(" deleted or invalid file(s) passed over\n");
  }
  for (uint32_t i = 0; i < dispatcher->count; ++i) {
    const ExecutableFile& file = dispatcher->files[i];
    const bool peim = file.type == kFileTypePeim;
    // Executables that are not PEIMs keep their place in `files` but start as Refused, so Dispatch
    // passes them by.
    dispatcher->state[i] = peim ? PeimState::Pending : PeimState::Refused;
    if (!peim) continue;
    // A file PI says not to run is left out and the boot goes on; a sound
    // file whose image cannot run in place is a fault of the volume.
    if (file.refusal != nullptr) {
      dispatcher->state[i] = PeimState::Refused;
      PrintPeim(file);
      Print(": ");
      Print(file.refusal);
      Print(", never dispatched\n");
    } else if (file.problem != nullptr) {
      VolumeFail("PEIM image", file.problem);
    }
  }
}

void Dispatch(Dispatcher* dispatcher, pei::Foundation* foundation) {
  PeiServicesPointer services = foundation->Services();
  // With A depending on a PPI that B installs, the first pass defers A and calls B, and the second
  // calls A, giving the order B, A. A pass is repeated only after a PEIM was called, and none is
  // called twice, so the loop ends.
  for (bool again = true; again;) {
    again = false;
    dispatcher->ppis_seen = foundation->InstalledPpiCount();
    for (uint32_t i = 0; i < dispatcher->count && !again; ++i) {
      if (dispatcher->state[i] != PeimState::Pending) continue;
      const ExecutableFile& file = dispatcher->files[i];
      // Without a dependency section a PEIM depends on nothing.
      pei::DepexResult depex = pei::DepexResult::Satisfied;
      if (file.depex_address != 0) {
        depex = pei::EvaluateDepex(At<const uint8_t>(file.depex_address), file.depex_size, PpiInstalled, foundation);
      }
      if (depex == pei::DepexResult::Malformed) {
        dispatcher->state[i] = PeimState::Refused;
        PrintPeim(file);
        Print(": malformed dependency expression, never dispatched\n");
        continue;
      }
      if (depex == pei::DepexResult::Unsatisfied) {
        // Printed on each pass that finds the PEIM still waiting, so one PEIM may be named several
        // times.
        PrintPeim(file);
        Print(": deferred\n");
        continue;
      }
      // Printed before the call, so if the PEIM never returns the console still names it.
      PrintPeim(file);
      Print(" at 0x");
      PrintHex(file.image_base, 8);
      const auto entry = reinterpret_cast<EFI_PEIM_ENTRY_POINT>(static_cast<uintptr_t>(file.entry_point));
      const EFI_STATUS status =
          entry(reinterpret_cast<const void*>(static_cast<uintptr_t>(file.file_address)), services);
      Print(" returned 0x");
      PrintHex(status, 8);
      Print("\n");
      // Set whatever the status: a PEIM that returned an error is not called again. `status` has
      // meaning only for files in this state.
      dispatcher->state[i] = PeimState::Dispatched;
      dispatcher->status[i] = status;
      dispatcher->order[dispatcher->dispatched++] = i;
      // A PPI installed by this PEIM may satisfy one deferred before it:
      // start again from the first.
      again = foundation->InstalledPpiCount() != dispatcher->ppis_seen;
    }
  }
}

// Searches the dispatch order, so deferred and refused files do not match, while a PEIM that
// returned an error does.
bool WasDispatched(const Dispatcher& dispatcher, const EFI_GUID& name) {
  for (uint32_t i = 0; i < dispatcher.dispatched; ++i) {
    if (SameGuid(dispatcher.files[dispatcher.order[i]].name, name)) return true;
  }
  return false;
}

}  // namespace board
