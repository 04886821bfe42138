// The board's PEI core: chipset set-up, the PEI foundation in RAM, the
// scenario from fw_cfg, dispatch of the volume's PEIMs by their dependency
// expressions, the lockdown trigger, and one TPM query whose result and
// verdict go to the debug console.
#include "board/chipset.h"
#include "board/console.h"
#include "board/dispatcher.h"
#include "board/facts.h"
#include "board/fw_cfg.h"
#include "board/io.h"
#include "board/memory_map.h"
#include "board/observer.h"
#include "board/scenario.h"
#include "board/sec_handoff.h"
#include "core/lockdown.h"
#include "crbonly/crbonly.h"
#include "pei_foundation/foundation.h"

extern "C" const uint32_t ExceptionStubs[];
extern "C" const uint32_t ExceptionStubCount;

namespace board {
namespace {

constexpr uint32_t kCodeSelector = 0x08;
constexpr uint32_t kMaxScenarioFiles = 16;
constexpr char kScenarioPrefix[] = "opt/tpmpei/";

struct __attribute__((packed)) IdtGate {
  uint16_t offset_low;
  uint16_t selector;
  uint8_t zero;
  uint8_t type;  // present, ring 0, 32-bit interrupt gate
  uint16_t offset_high;
};
static_assert(sizeof(IdtGate) == 8);

struct __attribute__((packed)) TableRegister {
  uint16_t limit;
  uint32_t base;
};

// An IDT in RAM for the exception vectors, installed first so that any
// fault ends the run through the handler rather than as a triple fault. The
// word below its base will hold the PEI services pointer, where PEI modules
// look for it; it stays null until the foundation exists.
void InstallIdt() {
  auto* gates = At<IdtGate>(kIdtAddress);
  for (uint32_t v = 0; v < ExceptionStubCount; ++v) {
    const uint32_t stub = ExceptionStubs[v];
    gates[v] = {static_cast<uint16_t>(stub), kCodeSelector, 0, 0x8E, static_cast<uint16_t>(stub >> 16)};
  }
  *At<PeiServicesPointer>(kIdtAddress - 4) = nullptr;
  const TableRegister idtr = {static_cast<uint16_t>(ExceptionStubCount * sizeof(IdtGate) - 1), kIdtAddress};
  __asm__ volatile("lidt %0" ::"m"(idtr));
}

[[noreturn]] void Fail(const char* what, const char* detail) {
  Print("board: fail: ");
  Print(what);
  if (detail != nullptr) {
    Print(": ");
    Print(detail);
  }
  Print("\n");
  Exit(kFailCode);
}

struct ScenarioFiles {
  FwCfgFile files[kMaxScenarioFiles];
  uint32_t count;
  bool overflow;
};

bool HasPrefix(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++prefix, ++text) {
    if (*text != *prefix) return false;
  }
  return true;
}

bool NoteScenarioFile(const FwCfgFile& file, void* context) {
  auto* found = static_cast<ScenarioFiles*>(context);
  if (!HasPrefix(file.name, kScenarioPrefix)) return true;
  if (found->count == kMaxScenarioFiles) {
    found->overflow = true;
    return false;
  }
  found->files[found->count++] = file;
  return true;
}

Scenario ReadScenario() {
  Scenario scenario = DefaultScenario();
  if (!FwCfgPresent()) return scenario;
  // Only the counters are set: the file slots are filled before use, and
  // clearing them all would ask for a memset the board does not have.
  ScenarioFiles found;
  found.count = 0;
  found.overflow = false;
  FwCfgForEachFile(NoteScenarioFile, &found);
  if (found.overflow) Fail("too many scenario settings", nullptr);
  for (uint32_t i = 0; i < found.count; ++i) {
    char value[64];
    const FwCfgFile& file = found.files[i];
    if (file.size > sizeof(value)) Fail("scenario setting too long", file.name);
    uint32_t length = FwCfgRead(file, value, sizeof(value));
    // A value given with string= carries no terminator, one from a file may
    // end in a newline.
    while (length > 0 && (value[length - 1] == '\n' || value[length - 1] == '\0')) --length;
    if (!ApplySetting(&scenario, file.name + sizeof(kScenarioPrefix) - 1, value, length)) {
      Fail("bad scenario setting", file.name);
    }
  }
  return scenario;
}

// The CRB-only device finds this HOB but never makes it: in real firmware
// another platform module provides it. Its first data word holds the
// recorded state, 0 for "nothing recorded yet".
void ProvideLocalityStateHob(pei::Foundation* foundation, uint32_t state) {
  void* hob = nullptr;
  constexpr uint16_t kLength = GUID_HOB_DATA_OFFSET + sizeof(uint32_t);
  if (EfiError(foundation->CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, kLength, &hob))) {
    Fail("no room for the LocalityStateHob", nullptr);
  }
  auto* guid_hob = static_cast<EFI_HOB_GUID_TYPE*>(hob);
  guid_hob->Name = LocalityStateHobGuid;
  *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(hob) + GUID_HOB_DATA_OFFSET) = state;
}

void ApplyScenario(pei::Foundation* foundation, const Scenario& scenario) {
  foundation->SetPlatformPcdDefaults();
  foundation->SetPcd8(InterfaceTypeCache, scenario.interface_type_cache);
  foundation->SetPcd8(IdleBypassCache, scenario.idle_bypass_cache);
  foundation->SetPcdBoolean(DiscreteTpmEnabled, scenario.discrete_tpm_enabled);
  foundation->SetPcdBoolean(CrbOnlyTpmEnabled, scenario.crb_only_tpm_enabled);
  foundation->SetPcdPointer(TpmDeviceSelection, &scenario.tpm_device_selection, sizeof(EFI_GUID));
}

// Another platform module's PPI in real firmware; only its installation
// matters.
constexpr EFI_PEI_PPI_DESCRIPTOR kLockdownTrigger = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                     &LockdownTriggerGuid, nullptr};

}  // namespace
}  // namespace board

// Entered from the SEC core; never returns.
extern "C" [[noreturn]] void EFIAPI PeiCoreEntry(const board::EFI_SEC_PEI_HAND_OFF* SecCoreData,
                                                 const EFI_PEI_PPI_DESCRIPTOR* /*PpiList*/) {
  using namespace board;
  InstallIdt();
  Print("board: start\n");
  if (const char* problem = InitializeChipset()) Fail("chipset", problem);

  auto* foundation = At<pei::Foundation>(kFoundationAddress);
  // The scenario is read before the foundation exists: it names the boot
  // mode the HOB list starts with.
  const Scenario scenario = ReadScenario();
  foundation->Initialize(At<void>(kHobMemoryAddress), kHobMemorySize, scenario.boot_mode);
  PeiServicesPointer services = foundation->Services();
  *At<PeiServicesPointer>(kIdtAddress - 4) = services;
  // The PCD database; the board's PCD PEIM publishes the service over it.
  ApplyScenario(foundation, scenario);
  if (scenario.locality_state_hob) ProvideLocalityStateHob(foundation, scenario.locality_state);

  ReportPcds(foundation, "pcd_before");

  Dispatcher dispatcher;
  const auto volume_base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(SecCoreData->BootFirmwareVolumeBase));
  StartDispatcher(&dispatcher, volume_base, SecCoreData->BootFirmwareVolumeSize);
  Dispatch(&dispatcher, foundation);
  if (scenario.fault) __asm__ volatile("ud2");

  TriggerFacts trigger = {scenario.install_trigger, EFI_SUCCESS, 0};
  if (scenario.install_trigger) {
    StartObserving(foundation->HobList());
    const uint32_t callbacks_before = foundation->CallbacksRun();
    trigger.status = (*services)->InstallPpi(services, &kLockdownTrigger);
    trigger.callbacks = foundation->CallbacksRun() - callbacks_before;
    StopObserving();
    // A PEIM may wait for the trigger as well.
    Dispatch(&dispatcher, foundation);
  }

  ReportFacts(foundation, scenario, dispatcher, trigger);
  Print("board: done\n");
  Exit(kDoneCode);
}

extern "C" [[noreturn]] void BoardException(uint32_t vector, uint32_t error, uint32_t eip) {
  using namespace board;
  Print("\nboard: exception vector=");
  PrintDecimal(vector);
  Print(" error=0x");
  PrintHex(error, 8);
  Print(" eip=0x");
  PrintHex(eip, 8);
  Print("\n");
  Exit(kFailCode);
}
