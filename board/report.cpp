// The board plays a later TPM user here: it finds the device record in the
// router HOBs and sends its command block through the record's operations,
// never through the module's code directly.
#include "board/report.h"

#include "board/io.h"
#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "perf/perf_log.h"
#include "router/router.h"

namespace board {
namespace {

constexpr uint32_t kMaxCandidates = 4;
constexpr uint32_t TPM_RC_SUCCESS = 0x000;
constexpr uint32_t TPM_RC_INITIALIZE = 0x100;
constexpr uint32_t TPM_CAP_TPM_PROPERTIES = 6;
constexpr uint32_t TPM_PT_STARTUP_CLEAR = 0x201;
constexpr uint32_t kGetCapabilityResponseSize = 27;
constexpr uint32_t kTpmInterfaceId = 0xFED40030;  // TPM_INTERFACE_ID of locality 0
constexpr uint32_t kInterfaceSelectorLock = 1u << 19;
constexpr uint32_t kInterfaceTypeMask = 0xF;
constexpr uint32_t kInterfaceTypeCrb = 0x1;
constexpr uint32_t kCrbControlStatus = 0xFED40044;  // TPM_CRB_CTRL_STS of locality 0
constexpr uint32_t kCrbStatusIdle = 1u << 1;

// TPM2_GetCapability(TPM_CAP_TPM_PROPERTIES, TPM_PT_STARTUP_CLEAR, 1).
constexpr uint8_t kGetCapability[] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x01, 0x7A, 0x00,
                                      0x00, 0x00, 0x06, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x01};
// TPM2_Startup(TPM_SU_CLEAR).
constexpr uint8_t kStartupClear[] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x44, 0x00, 0x00};

class Text {
 public:
  Text(char* buffer, uint32_t size) : buffer_(buffer), size_(size), used_(0) { buffer_[0] = '\0'; }
  void Add(const char* text) {
    for (; *text != '\0'; ++text) AddChar(*text);
  }
  void AddHex(uint32_t value, uint32_t digits) {
    for (uint32_t i = digits; i > 0; --i) {
      const uint32_t nibble = (value >> (4 * (i - 1))) & 0xF;
      AddChar(static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10));
    }
  }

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

uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (p[2] << 8) | p[3];
}

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  const auto* x = reinterpret_cast<const uint8_t*>(&a);
  const auto* y = reinterpret_cast<const uint8_t*>(&b);
  for (uint32_t i = 0; i < sizeof(EFI_GUID); ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

const char* DeviceName(const EFI_GUID& guid) {
  if (SameGuid(guid, DiscreteTpmGuid)) return "discrete";
  if (SameGuid(guid, CrbOnlyTpmGuid)) return "crbonly";
  if (SameGuid(guid, ZeroGuid)) return "zero";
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

const TpmDeviceEntry* Candidate(const RouterView& view, const EFI_GUID& guid) {
  for (uint32_t i = 0; i < view.candidate_count; ++i) {
    if (SameGuid(view.candidates[i]->DeviceGuid, guid)) return view.candidates[i];
  }
  return nullptr;
}

// The record a later TPM user would pick: the active device; else the
// pending selection's candidate; else the candidate of the TPM the platform
// enabled (the one the lockdown went to); else the first candidate.
const TpmDeviceEntry* ChooseDevice(const RouterView& view, const Scenario& scenario) {
  if (view.active != nullptr) return view.active;
  if (view.pending != nullptr && !SameGuid(*view.pending, ZeroGuid)) return Candidate(view, *view.pending);
  const TpmDeviceEntry* enabled = nullptr;
  if (scenario.crb_only_tpm_enabled == 1) {
    enabled = Candidate(view, CrbOnlyTpmGuid);
  } else if (scenario.discrete_tpm_enabled != 0) {
    enabled = Candidate(view, DiscreteTpmGuid);
  }
  if (enabled != nullptr) return enabled;
  return view.candidate_count > 0 ? view.candidates[0] : nullptr;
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

// Sends one command; the TPM's response code, or the status with which the
// exchange failed in `status`.
bool Exchange(const TpmDeviceEntry* device, const uint8_t* command, uint32_t command_size, uint8_t* response,
              uint32_t* response_size, EFI_STATUS* status) {
  *status = device->SubmitCommand(command_size, command, response_size, response);
  return !EfiError(*status) && *response_size >= 10;
}

void DescribeTpm(Text& text, const TpmDeviceEntry* device) {
  text.Add(" device=");
  if (device == nullptr) {
    text.Add("- use=- startup=- rc=- ph=- sh=- eh=-");
    return;
  }
  text.Add(DeviceName(device->DeviceGuid));
  const EFI_STATUS use = device->RequestUse();
  text.Add(" use=");
  text.AddHex(use, 8);
  if (EfiError(use)) {
    text.Add(" startup=- rc=- ph=- sh=- eh=-");
    return;
  }
  uint8_t response[64];
  uint32_t size = sizeof(response);
  EFI_STATUS status;
  bool answered = Exchange(device, kGetCapability, sizeof(kGetCapability), response, &size, &status);
  text.Add(" startup=");
  if (!answered) {
    text.Add("-");
  } else if (Be32(response + 6) == TPM_RC_INITIALIZE) {
    // Nobody started the TPM: start it, so that its hierarchies can be read.
    size = sizeof(response);
    if (Exchange(device, kStartupClear, sizeof(kStartupClear), response, &size, &status)) {
      text.AddHex(Be32(response + 6), 8);
      size = sizeof(response);
      answered = Exchange(device, kGetCapability, sizeof(kGetCapability), response, &size, &status);
    } else {
      text.Add("-");
      answered = false;
    }
  } else {
    text.Add("none");
  }
  text.Add(" rc=");
  if (!answered) {
    text.Add("status:");
    text.AddHex(status, 8);
    text.Add(" ph=- sh=- eh=-");
    return;
  }
  const uint32_t rc = Be32(response + 6);
  text.AddHex(rc, 8);
  // moreData, capability, count, then one (property, value) pair.
  if (rc != TPM_RC_SUCCESS || size < kGetCapabilityResponseSize || Be32(response + 11) != TPM_CAP_TPM_PROPERTIES ||
      Be32(response + 15) != 1 || Be32(response + 19) != TPM_PT_STARTUP_CLEAR) {
    text.Add(" ph=- sh=- eh=-");
    return;
  }
  const uint32_t flags = Be32(response + 23);
  text.Add((flags & 1) != 0 ? " ph=1" : " ph=0");
  text.Add((flags & 2) != 0 ? " sh=1" : " sh=0");
  text.Add((flags & 4) != 0 ? " eh=1" : " eh=0");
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
  text.Add(" perf=");
  bool any = false;
  ForEachGuidHob(list, [&](const EFI_HOB_GENERIC_HEADER* hob, const EFI_GUID& name) {
    if (!SameGuid(name, PerformanceLogHobGuid)) return;
    const uint8_t* data = GuidHobData(hob, sizeof(LogHeader));
    if (data == nullptr) return;
    const auto* header = reinterpret_cast<const LogHeader*>(data);
    const uint32_t room = hob->HobLength - GUID_HOB_DATA_OFFSET - sizeof(LogHeader);
    const uint32_t used = header->UsedBytes < room ? header->UsedBytes : room;
    const uint8_t* records = data + sizeof(LogHeader);
    for (uint32_t at = 0; at + sizeof(StringEventRecord) <= used;) {
      const auto* record = reinterpret_cast<const StringEventRecord*>(records + at);
      if (record->RecordLength == 0) break;
      if (any) text.Add(",");
      text.AddHex(record->MeasurementId, 4);
      any = true;
      at += record->RecordLength;
    }
  });
  if (!any) text.Add("none");
}

}  // namespace

void QueryAndDescribe(pei::Foundation* foundation, const Scenario& scenario, char* line, uint32_t size) {
  Text text(line, size);
  text.Add("result scenario=");
  text.Add(scenario.name);
  text.Add(" bootmode=");
  text.AddHex(scenario.boot_mode, 2);
  const RouterView view = ReadRouter(foundation->HobList());
  DescribeRouter(text, view);
  DescribeTpm(text, ChooseDevice(view, scenario));
  const pei::PcdToken* interface_type = foundation->FindPcd(InterfaceTypeCache);
  const pei::PcdToken* idle_bypass = foundation->FindPcd(IdleBypassCache);
  text.Add(" pcd3=");
  text.AddHex(interface_type != nullptr ? interface_type->data[0] : 0, 2);
  text.Add(" pcd25=");
  text.AddHex(idle_bypass != nullptr ? idle_bypass->data[0] : 0, 2);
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
}

}  // namespace board
