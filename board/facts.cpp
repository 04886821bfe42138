// The board's facts. The board plays a later boot phase here: the C TPM
// user (tpm_user/), built against the published formats alone, finds the
// device record in the router HOBs and asks the TPM for its hierarchies;
// the board adds what it reads from the PCD database and the TPM's
// registers, and hands over the HOB list itself as bytes.
#include "board/facts.h"

#include "board/chipset.h"
#include "board/console.h"
#include "board/guid.h"
#include "board/hob_walk.h"
#include "board/io.h"
#include "board/memory_map.h"
#include "board/observer.h"
#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "platform/tpm_registers.h"
#include "router/router.h"
#include "tpm_user/tpm_user.h"

namespace board {
namespace {

constexpr uint32_t kMaxCandidates = 4;
constexpr uint32_t kHobBytesPerLine = 32;

// The CRB-only TPM's presence register, where the module reads it through
// the ECAM window, as the device and offset of bus 0 that the board reads
// through the configuration ports.
constexpr uint32_t kPresenceEcamOffset = CrbOnlyPresenceRegister - kEcamBase;
constexpr uint32_t kPresenceDevice = kPresenceEcamOffset >> 15;
constexpr uint32_t kPresenceOffset = kPresenceEcamOffset & 0xFFF;
static_assert(kPresenceEcamOffset >> 20 == 0 && (kPresenceEcamOffset >> 12 & 7) == 0, "bus 0, function 0");

void PrintNumber(uint32_t value) {
  Print("0x");
  PrintHex(value, 8);
}

void PrintBytes(const uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) PrintHex(bytes[i], 2);
}

// Registry format: 8-4-4-4-12 hexadecimal digits.
void PrintGuid(const EFI_GUID& guid) {
  PrintHex(guid.Data1, 8);
  Print("-");
  PrintHex(guid.Data2, 4);
  Print("-");
  PrintHex(guid.Data3, 4);
  Print("-");
  PrintBytes(guid.Data4, 2);
  Print("-");
  PrintBytes(guid.Data4 + 2, 6);
}

struct RouterView {
  const TpmDeviceEntry* active;
  const EFI_GUID* pending;
  const TpmDeviceEntry* candidates[kMaxCandidates];
  uint32_t candidate_count;
};

const uint8_t* GuidHobData(const EFI_HOB_GENERIC_HEADER* hob, uint32_t data_size) {
  if (hob->HobLength < GUID_HOB_DATA_OFFSET + data_size) return nullptr;
  return reinterpret_cast<const uint8_t*>(hob) + GUID_HOB_DATA_OFFSET;
}

RouterView ReadRouter(const EFI_HOB_GENERIC_HEADER* list) {
  RouterView view = {};
  // As the router reads them: a router HOB shorter than its layout is passed
  // over like a HOB of another name (null data: the search goes on).
  ForEachGuidHob(list, [&view](const EFI_HOB_GENERIC_HEADER* hob, const EFI_GUID& name) {
    if (SameGuid(name, ActiveDeviceHobGuid) && view.active == nullptr) {
      view.active =
          reinterpret_cast<const TpmDeviceEntry*>(GuidHobData(hob, ActiveDeviceHobLength - GUID_HOB_DATA_OFFSET));
    } else if (SameGuid(name, PendingSelectionHobGuid) && view.pending == nullptr) {
      view.pending =
          reinterpret_cast<const EFI_GUID*>(GuidHobData(hob, PendingSelectionHobLength - GUID_HOB_DATA_OFFSET));
    } else if (SameGuid(name, CandidateDeviceHobGuid) && view.candidate_count < kMaxCandidates) {
      const auto* entry =
          reinterpret_cast<const TpmDeviceEntry*>(GuidHobData(hob, CandidateDeviceHobLength - GUID_HOB_DATA_OFFSET));
      if (entry != nullptr) view.candidates[view.candidate_count++] = entry;
    }
  });
  return view;
}

// The record the board asks: the active device, as any later TPM user finds
// it; after a lockdown, which leaves no device active, the candidate of the
// TPM the platform enabled (the one the lockdown went to); else the first
// candidate.
const TPMPEI_TPM_DEVICE_ENTRY* ChooseDevice(const EFI_HOB_GENERIC_HEADER* list, const RouterView& view,
                                            const Scenario& scenario) {
  static constexpr TPMPEI_GUID kCrbOnly = TPMPEI_CRB_ONLY_TPM_GUID;
  static constexpr TPMPEI_GUID kDiscrete = TPMPEI_DISCRETE_TPM_GUID;
  if (const TPMPEI_TPM_DEVICE_ENTRY* active = TpmUserFindActiveDevice(list)) return active;
  const TPMPEI_TPM_DEVICE_ENTRY* enabled = nullptr;
  if (scenario.crb_only_tpm_enabled == 1) {
    enabled = TpmUserFindCandidate(list, &kCrbOnly);
  } else if (scenario.discrete_tpm_enabled != 0) {
    enabled = TpmUserFindCandidate(list, &kDiscrete);
  }
  if (enabled != nullptr) return enabled;
  return view.candidate_count > 0
             ? TpmUserFindCandidate(list, reinterpret_cast<const TPMPEI_GUID*>(&view.candidates[0]->DeviceGuid))
             : nullptr;
}

uint8_t Pcd8(pei::Foundation* foundation, uint32_t token) {
  const pei::PcdToken* pcd = foundation->FindPcd(token);
  return pcd != nullptr ? pcd->data[0] : 0;
}

const EFI_GUID& Selection(pei::Foundation* foundation) {
  const pei::PcdToken* selection = foundation->FindPcd(TpmDeviceSelection);
  return selection != nullptr ? *reinterpret_cast<const EFI_GUID*>(selection->data) : ZeroGuid;
}

void ReportCalls() {
  const ObservedCalls& observed = Observed();
  const uint32_t kept = observed.count < kMaxObservedCalls ? observed.count : kMaxObservedCalls;
  for (uint32_t i = 0; i < kept; ++i) {
    const ObservedCall& call = observed.calls[i];
    Print(call.device == kObservedDiscrete ? "fact call device=discrete" : "fact call device=crb-only");
    Print(call.request_use ? " op=use status=" : " op=submit status=");
    PrintNumber(call.status);
    if (!call.request_use) {
      Print(" size=");
      PrintNumber(call.command_size);
      Print(" command=");
      PrintBytes(call.command, call.command_size < kMaxObservedBytes ? call.command_size : kMaxObservedBytes);
      Print(" capacity=");
      PrintNumber(call.capacity);
      Print(" returned=");
      if (call.returned_size) {
        PrintNumber(call.response_size);
        Print(" response=");
        uint32_t kept_bytes = call.response_size < call.capacity ? call.response_size : call.capacity;
        if (kept_bytes > kMaxObservedBytes) kept_bytes = kMaxObservedBytes;
        PrintBytes(call.response, kept_bytes);
      } else {
        Print("- response=-");
      }
    }
    Print("\n");
  }
  if (observed.count > kMaxObservedCalls) {
    Print("fact calls_not_kept ");
    PrintNumber(observed.count - kMaxObservedCalls);
    Print("\n");
  }
}

void ReportQuery(const TPMPEI_TPM_DEVICE_ENTRY* device, const TPM_USER_QUERY& query) {
  Print("fact query device=");
  if (device == nullptr) {
    Print("-\n");
    return;
  }
  PrintGuid(*reinterpret_cast<const EFI_GUID*>(&device->DeviceGuid));
  Print(" use=");
  PrintNumber(query.UseStatus);
  Print(query.StartupSent ? " startup_sent=1 startup_status=" : " startup_sent=0 startup_status=");
  PrintNumber(query.StartupStatus);
  Print(" startup_rc=");
  PrintNumber(query.StartupResponseCode);
  Print(" status=");
  PrintNumber(query.QueryStatus);
  Print(" rc=");
  PrintNumber(query.ResponseCode);
  Print(query.HaveAttributes ? " attributes=1 startup_clear=" : " attributes=0 startup_clear=");
  PrintNumber(query.StartupClear);
  Print("\n");
}

void ReportHobList(const EFI_HOB_GENERIC_HEADER* list) {
  // From the PHIT HOB to the end of the end-of-list HOB that it records:
  // the foundation's own, bounded by the HOB memory all the same.
  const auto* phit = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(list);
  const auto* bytes = reinterpret_cast<const uint8_t*>(list);
  const uintptr_t start = reinterpret_cast<uintptr_t>(list);
  uint32_t size = static_cast<uint32_t>(phit->EfiEndOfHobList - start) + sizeof(EFI_HOB_GENERIC_HEADER);
  if (phit->EfiEndOfHobList < start || size > kHobMemorySize) size = 0;
  Print("fact hob_list ");
  PrintNumber(size);
  Print("\n");
  for (uint32_t at = 0; at < size; at += kHobBytesPerLine) {
    Print("fact hob ");
    PrintBytes(bytes + at, size - at < kHobBytesPerLine ? size - at : kHobBytesPerLine);
    Print("\n");
  }
}

}  // namespace

void ReportPcds(pei::Foundation* foundation, const char* key) {
  Print("fact ");
  Print(key);
  Print(" 3=");
  PrintNumber(Pcd8(foundation, InterfaceTypeCache));
  Print(" 25=");
  PrintNumber(Pcd8(foundation, IdleBypassCache));
  Print(" 35=");
  PrintNumber(Pcd8(foundation, DiscreteTpmEnabled));
  Print(" 48=");
  PrintNumber(Pcd8(foundation, CrbOnlyTpmEnabled));
  Print(" 208=");
  PrintGuid(Selection(foundation));
  Print("\n");
}

void ReportFacts(pei::Foundation* foundation, const Scenario& scenario, const Dispatcher& dispatcher,
                 const TriggerFacts& trigger) {
  for (uint32_t i = 0; i < dispatcher.dispatched; ++i) {
    const uint32_t index = dispatcher.order[i];
    const char* name = dispatcher.files[index].ui_name;
    Print("fact peim ");
    Print(name[0] != '\0' ? name : "(unnamed)");
    Print(" ");
    PrintNumber(dispatcher.status[index]);
    Print("\n");
  }
  Print(trigger.installed ? "fact trigger installed=1 status=" : "fact trigger installed=0 status=");
  PrintNumber(trigger.status);
  Print(" callbacks=");
  PrintNumber(trigger.callbacks);
  Print("\n");
  ReportCalls();

  ReportPcds(foundation, "pcd");
  const uint32_t interface_id = *At<volatile uint32_t>(TPM_INTERFACE_ID.Address());
  Print("fact registers interface_id=");
  PrintNumber(interface_id);
  // A CRB TPM's idle state after the lockdown's last command: the CRB-only
  // device asks for it after each command of an S3 resume, and QEMU's model
  // never idles on its own.
  Print(" crb_idle=");
  if ((interface_id & TPM_INTERFACE_ID_TYPE) == TPM_INTERFACE_ID_TYPE_CRB) {
    Print((*At<volatile uint32_t>(TPM_CRB_CTRL_STS.Address()) & TPM_CRB_CTRL_STS_IDLE) != 0 ? "1" : "0");
  } else {
    Print("-");
  }
  Print(" presence=");
  PrintNumber(PciRead32(0, kPresenceDevice, 0, kPresenceOffset));
  Print("\n");
  // The list as the boot left it, before the later user adds to it (the
  // CRB-only device logs its command as well).
  ReportHobList(foundation->HobList());

  const RouterView view = ReadRouter(foundation->HobList());
  const TPMPEI_TPM_DEVICE_ENTRY* device = ChooseDevice(foundation->HobList(), view, scenario);
  TPM_USER_QUERY query;
  if (device != nullptr) TpmUserQueryTpm(device, &query);
  ReportQuery(device, query);
  Print("fact end\n");
}

}  // namespace board
