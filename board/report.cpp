// The result line. The board plays a later boot phase here: the C TPM user
// (tpm_user/), built against the published formats alone, finds the device
// record in the router HOBs, calls its operations and decodes the
// performance log; the board reads the rest from the HOB list, the PCD
// database and the TPM's registers, and judges the outcome.
#include "board/report.h"

#include "board/chipset.h"
#include "board/console.h"
#include "board/guid.h"
#include "board/io.h"
#include "board/names.h"
#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "perf/perf_log.h"
#include "router/router.h"
#include "tpm_user/tpm_user.h"

namespace board {
namespace {

constexpr uint32_t kMaxCandidates = 4;
constexpr uint32_t kTpmInterfaceId = 0xFED40030;  // TPM_INTERFACE_ID of locality 0
constexpr uint32_t kInterfaceSelectorLock = 1u << 19;
constexpr uint32_t kInterfaceTypeMask = 0xF;
constexpr uint32_t kInterfaceTypeCrb = 0x1;
constexpr uint32_t kCrbControlStatus = 0xFED40044;  // TPM_CRB_CTRL_STS of locality 0
constexpr uint32_t kCrbStatusIdle = 1u << 1;
constexpr uint32_t kPresenceDevice = 22;  // the CRB-only TPM's presence register: 0:22.0, offset 0x40
constexpr uint32_t kPresenceOffset = 0x40;
constexpr uint32_t kMaxPerfRecords = 64;

class Text {
 public:
  Text(char* buffer, uint32_t size) : buffer_(buffer), size_(size), used_(0) { buffer_[0] = '\0'; }
  void Add(const char* text) {
    for (; *text != '\0'; ++text) AddChar(*text);
  }
  void AddHex(uint32_t value, uint32_t digits) {
    Add("0x");
    for (uint32_t i = digits; i > 0; --i) {
      const uint32_t nibble = (value >> (4 * (i - 1))) & 0xF;
      AddChar(static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10));
    }
  }
  void AddStatus(EFI_STATUS status) {
    const char* name = EfiStatusName(status);
    name != nullptr ? Add(name) : AddHex(status, 8);
  }
  void AddResponseCode(uint32_t code) {
    const char* name = TpmResponseCodeName(code);
    name != nullptr ? Add(name) : AddHex(code, 8);
  }
  void AddBit(int8_t value) { Add(value < 0 ? "-" : value != 0 ? "1" : "0"); }

 private:
  void AddChar(char c) {
    if (used_ + 1 >= size_) return;  // truncated, still terminated
    buffer_[used_++] = c;
    buffer_[used_] = '\0';
  }
  char* buffer_;
  uint32_t size_;
  uint32_t used_;
};

const char* DeviceName(const EFI_GUID& guid) {
  if (SameGuid(guid, DiscreteTpmGuid)) return "discrete";
  if (SameGuid(guid, CrbOnlyTpmGuid)) return "crb-only";
  if (SameGuid(guid, ZeroGuid)) return "none";
  return "other";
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

// Calls `visit` for each GUID-extension HOB of the list, walked as the module
// walks it: from the PHIT HOB (`list`) to the end-of-list HOB the PHIT
// records, ending early at a HOB too short to step over or running past
// that end.
template <typename Visit>
void ForEachGuidHob(const EFI_HOB_GENERIC_HEADER* list, Visit visit) {
  const uintptr_t end =
      static_cast<uintptr_t>(reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(list)->EfiEndOfHobList);
  const EFI_HOB_GENERIC_HEADER* hob = list;
  for (uintptr_t at = reinterpret_cast<uintptr_t>(hob); at < end && hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST;
       at = reinterpret_cast<uintptr_t>(hob)) {
    if (hob->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || hob->HobLength > end - at) return;
    if (hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION && hob->HobLength >= GUID_HOB_DATA_OFFSET) {
      visit(hob, reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob)->Name);
    }
    hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<const uint8_t*>(hob) + hob->HobLength);
  }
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

void DescribeRouter(Text& text, const RouterView& view) {
  if (view.active != nullptr) {
    text.Add(" router=active:");
    text.Add(DeviceName(view.active->DeviceGuid));
  } else if (view.pending != nullptr || view.candidate_count > 0) {
    text.Add(" router=pending:");
    text.Add(view.pending != nullptr ? DeviceName(*view.pending) : "-");
    text.Add(";candidates:");
    for (uint32_t i = 0; i < view.candidate_count; ++i) {
      if (i > 0) text.Add(",");
      text.Add(DeviceName(view.candidates[i]->DeviceGuid));
    }
  } else {
    text.Add(" router=empty");
  }
}

void DescribeTpm(Text& text, const TPMPEI_TPM_DEVICE_ENTRY* device, const TPM_USER_QUERY& query) {
  text.Add(" device=");
  if (device == nullptr) {
    text.Add("- use=- startup=- rc=- ph=- sh=- eh=-");
    return;
  }
  text.Add(DeviceName(*reinterpret_cast<const EFI_GUID*>(&device->DeviceGuid)));
  text.Add(" use=");
  text.AddStatus(query.UseStatus);
  if (EfiError(query.UseStatus)) {
    text.Add(" startup=- rc=- ph=- sh=- eh=-");
    return;
  }
  // none: the TPM answered at once; RC: it was not started, and the user
  // started it.
  text.Add(" startup=");
  EFI_STATUS failed = EFI_SUCCESS;
  if (query.StartupSent && EfiError(query.StartupStatus)) {
    text.Add("-");
    failed = query.StartupStatus;
  } else if (query.StartupSent) {
    text.AddResponseCode(query.StartupResponseCode);
    failed = query.QueryStatus;
  } else {
    text.Add(EfiError(query.QueryStatus) ? "-" : "none");
    failed = query.QueryStatus;
  }
  text.Add(" rc=");
  if (EfiError(failed)) {
    text.Add("status:");
    text.AddStatus(failed);
    text.Add(" ph=- sh=- eh=-");
    return;
  }
  text.AddResponseCode(query.ResponseCode);
  if (!query.HaveAttributes) {
    text.Add(" ph=- sh=- eh=-");
    return;
  }
  text.Add((query.StartupClear & TPM_USER_PH_ENABLE) != 0 ? " ph=1" : " ph=0");
  text.Add((query.StartupClear & TPM_USER_SH_ENABLE) != 0 ? " sh=1" : " sh=0");
  text.Add((query.StartupClear & TPM_USER_EH_ENABLE) != 0 ? " eh=1" : " eh=0");
}

void DescribeLocalityState(Text& text, const EFI_HOB_GENERIC_HEADER* list) {
  const uint8_t* recorded = nullptr;
  ForEachGuidHob(list, [&](const EFI_HOB_GENERIC_HEADER* hob, const EFI_GUID& name) {
    if (recorded == nullptr && SameGuid(name, LocalityStateHobGuid)) recorded = GuidHobData(hob, sizeof(uint32_t));
  });
  text.Add(" locstate=");
  if (recorded == nullptr) {
    text.Add("-");
    return;
  }
  text.AddHex(recorded[0] | (recorded[1] << 8) | (recorded[2] << 16) | (static_cast<uint32_t>(recorded[3]) << 24), 8);
}

void DescribePerf(Text& text, const EFI_HOB_GENERIC_HEADER* list) {
  TPM_USER_PERF_RECORD records[kMaxPerfRecords];
  const uint32_t count = TpmUserReadPerformanceLog(list, records, kMaxPerfRecords);
  text.Add(" perf=");
  if (count == 0) text.Add("none");
  for (uint32_t i = 0; i < count && i < kMaxPerfRecords; ++i) {
    if (i > 0) text.Add(",");
    text.AddHex(records[i].MeasurementId, 4);
    // One console line per record with its time stamp, before the result
    // line: board: perf ID NANOSECONDS (both hexadecimal).
    Print("board: perf 0x");
    PrintHex(records[i].MeasurementId, 4);
    Print(" 0x");
    PrintHex(static_cast<uint32_t>(records[i].TimeStamp >> 32), 8);
    PrintHex(static_cast<uint32_t>(records[i].TimeStamp), 8);
    Print("\n");
  }
  if (count > kMaxPerfRecords) text.Add(",...");
}

void DescribeDispatch(Text& text, const Dispatcher& dispatcher) {
  text.Add(" dispatched=");
  if (dispatcher.dispatched == 0) text.Add("none");
  for (uint32_t i = 0; i < dispatcher.dispatched; ++i) {
    if (i > 0) text.Add(",");
    const char* name = dispatcher.files[dispatcher.order[i]].ui_name;
    text.Add(name[0] != '\0' ? name : "(unnamed)");
  }
}

uint8_t Pcd8(pei::Foundation* foundation, uint32_t token) {
  const pei::PcdToken* pcd = foundation->FindPcd(token);
  return pcd != nullptr ? pcd->data[0] : 0;
}

void DescribeVerdict(Text& text, const Verdict& verdict, const Scenario& scenario) {
  text.Add(" verdict=");
  if (verdict.locked) {
    text.Add("locked");
  } else {
    text.Add("open:");
    text.Add(verdict.reason);
  }
  if (verdict.step != nullptr) {
    text.Add(" failed=");
    text.Add(verdict.step);
    text.Add(":");
    text.AddStatus(verdict.status);
    if (verdict.has_response_code) {
      text.Add(":");
      text.AddResponseCode(verdict.response_code);
    }
  }
  text.Add(scenario.expect_locked ? " expect=locked" : " expect=open");
}

}  // namespace

Verdict QueryAndDescribe(pei::Foundation* foundation, const Scenario& scenario, const Dispatcher& dispatcher,
                         char* line, uint32_t size) {
  Text text(line, size);
  text.Add("result scenario=");
  text.Add(scenario.name);
  text.Add(" bootmode=");
  if (scenario.boot_mode == BOOT_WITH_FULL_CONFIGURATION) {
    text.Add("normal");
  } else if (scenario.boot_mode == BOOT_ON_S3_RESUME) {
    text.Add("s3");
  } else {
    text.AddHex(scenario.boot_mode, 2);
  }
  DescribeDispatch(text, dispatcher);
  const RouterView view = ReadRouter(foundation->HobList());
  DescribeRouter(text, view);
  const TPMPEI_TPM_DEVICE_ENTRY* device = ChooseDevice(foundation->HobList(), view, scenario);
  TPM_USER_QUERY query;
  if (device != nullptr) TpmUserQueryTpm(device, &query);
  DescribeTpm(text, device, query);

  text.Add(" pcd3=");
  text.AddHex(Pcd8(foundation, InterfaceTypeCache), 2);
  text.Add(" pcd25=");
  text.AddHex(Pcd8(foundation, IdleBypassCache), 2);
  const uint8_t discrete_enabled = Pcd8(foundation, DiscreteTpmEnabled);
  const uint8_t crb_only_enabled = Pcd8(foundation, CrbOnlyTpmEnabled);
  text.Add(discrete_enabled != 0 ? " pcd35=1" : " pcd35=0");
  text.Add(crb_only_enabled != 0 ? " pcd48=1" : " pcd48=0");
  const pei::PcdToken* selection = foundation->FindPcd(TpmDeviceSelection);
  const EFI_GUID* selected = selection != nullptr ? reinterpret_cast<const EFI_GUID*>(selection->data) : &ZeroGuid;
  text.Add(" pcd208=");
  text.Add(DeviceName(*selected));

  const uint32_t interface_id = *At<volatile uint32_t>(kTpmInterfaceId);
  text.Add(" ifid=");
  text.AddHex(interface_id, 8);
  text.Add((interface_id & kInterfaceSelectorLock) != 0 ? " lock=1" : " lock=0");
  // A CRB TPM's idle state after the last command: the CRB-only device asks
  // for it after each command of an S3 resume, and QEMU's model never idles
  // on its own.
  text.Add(" crbidle=");
  if ((interface_id & kInterfaceTypeMask) == kInterfaceTypeCrb) {
    text.Add((*At<volatile uint32_t>(kCrbControlStatus) & kCrbStatusIdle) != 0 ? "1" : "0");
  } else {
    text.Add("-");
  }
  DescribeLocalityState(text, foundation->HobList());
  // After the TPM query: the CRB-only device logs that command as well.
  DescribePerf(text, foundation->HobList());

  BootFacts facts;
  facts.module_dispatched = WasDispatched(dispatcher, ModuleGuid);
  facts.discrete_enabled = discrete_enabled;
  facts.crb_only_enabled = crb_only_enabled;
  facts.device_selected = !SameGuid(*selected, ZeroGuid);
  facts.interface_type = Pcd8(foundation, InterfaceTypeCache);
  facts.presence = PciRead32(0, kPresenceDevice, 0, kPresenceOffset);
  facts.calls = &Observed();
  facts.query = device != nullptr ? &query : nullptr;
  text.Add(" presence=");
  text.AddHex(facts.presence, 8);
  const Verdict verdict = Judge(facts);
  DescribeVerdict(text, verdict, scenario);
  return verdict;
}

}  // namespace board
