// The board's PEI phase: chipset set-up, the PEI foundation in RAM, the
// scenario from fw_cfg, dispatch of the module from the firmware volume,
// the lockdown trigger, and one TPM query whose result goes to the debug
// console.
#include "board/chipset.h"
#include "board/console.h"
#include "board/firmware_volume.h"
#include "board/fw_cfg.h"
#include "board/io.h"
#include "board/memory_map.h"
#include "board/report.h"
#include "board/scenario.h"
#include "core/lockdown.h"
#include "crbonly/crbonly.h"
#include "pei/foundation.h"

extern "C" const uint32_t ExceptionStubs[];
extern "C" const uint32_t ExceptionStubCount;

namespace board {
namespace {

constexpr uint32_t kCodeSelector = 0x08;
constexpr uint32_t kMaxScenarioFiles = 16;
constexpr uint32_t kMaxPeims = 4;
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
// another platform module provides it. Its first data word starts as 0,
// "nothing recorded yet".
void ProvideLocalityStateHob(pei::Foundation* foundation) {
  void* hob = nullptr;
  constexpr uint16_t kLength = GUID_HOB_DATA_OFFSET + sizeof(uint32_t);
  if (EfiError(foundation->CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, kLength, &hob))) {
    Fail("no room for the LocalityStateHob", nullptr);
  }
  auto* guid_hob = static_cast<EFI_HOB_GUID_TYPE*>(hob);
  guid_hob->Name = LocalityStateHobGuid;
  *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(hob) + GUID_HOB_DATA_OFFSET) = 0;
}

void ApplyScenario(pei::Foundation* foundation, const Scenario& scenario) {
  foundation->SetPlatformPcdDefaults();
  foundation->SetPcd8(InterfaceTypeCache, scenario.interface_type_cache);
  foundation->SetPcd8(IdleBypassCache, scenario.idle_bypass_cache);
  foundation->SetPcdBoolean(DiscreteTpmEnabled, scenario.discrete_tpm_enabled);
  foundation->SetPcdBoolean(CrbOnlyTpmEnabled, scenario.crb_only_tpm_enabled);
  foundation->SetPcdPointer(TpmDeviceSelection, &scenario.tpm_device_selection, sizeof(EFI_GUID));
}

// Calls every PEIM of the volume in place, as a PEI dispatcher would: with
// its file handle and the PEI services pointer.
void DispatchPeims(PeiServicesPointer services) {
  PeimImage peims[kMaxPeims];
  const VolumeScan scan = ScanVolume(At<const uint8_t>(kVolumeBase), kVolumeBase, kVolumeSize, peims, kMaxPeims);
  if (scan.problem != nullptr) Fail("firmware volume", scan.problem);
  if (scan.peim_count == 0) Fail("firmware volume", "no PEIM");
  if (scan.peim_count > kMaxPeims) Fail("firmware volume", "too many PEIMs");
  for (uint32_t i = 0; i < scan.peim_count; ++i) {
    const PeimImage& peim = peims[i];
    if (peim.problem != nullptr) Fail("PEIM image", peim.problem);
    Print("board: PEIM at 0x");
    PrintHex(peim.image_base, 8);
    const auto entry = reinterpret_cast<EFI_PEIM_ENTRY_POINT>(static_cast<uintptr_t>(peim.entry_point));
    const EFI_STATUS status = entry(reinterpret_cast<const void*>(static_cast<uintptr_t>(peim.file_address)), services);
    Print(" returned 0x");
    PrintHex(status, 8);
    Print("\n");
  }
}

// Another platform module's PPI in real firmware; only its installation
// matters.
constexpr EFI_PEI_PPI_DESCRIPTOR kLockdownTrigger = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                     &LockdownTriggerGuid, nullptr};

}  // namespace
}  // namespace board

extern "C" [[noreturn]] void BoardMain() {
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
  foundation->InstallPcdService();
  ApplyScenario(foundation, scenario);
  if (scenario.locality_state_hob) ProvideLocalityStateHob(foundation);

  DispatchPeims(services);
  if (scenario.fault) __asm__ volatile("ud2");

  const EFI_STATUS trigger = (*services)->InstallPpi(services, &kLockdownTrigger);
  if (EfiError(trigger)) Fail("lockdown trigger not installed", nullptr);

  char line[kResultLineSize];
  QueryAndDescribe(foundation, scenario, line, sizeof(line));
  Print(line);
  Print("\nboard: pass\n");
  Exit(kPassCode);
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
