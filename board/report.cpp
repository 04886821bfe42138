// The board plays a later boot phase here: the C TPM user (tpm_user/), built
// against the published formats alone, finds the device record in the
// router HOBs, calls its operations and decodes the performance log; the
// board only puts what it found on the result line.
#include "board/report.h"

#include "board/io.h"
#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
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

constexpr uint32_t kMaxPerfRecords = 64;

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

// Calls `visit` for each GUID-extension HOB of the list.
template <typename Visit>
void ForEachGuidHob(const EFI_HOB_GENERIC_HEADER* hob, Visit visit) {
  while (hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST && hob->HobLength >= sizeof(EFI_HOB_GENERIC_HEADER)) {
    if (hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION && hob->HobLength >= GUID_HOB_DATA_OFFSET) {
      visit(hob, reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob)->Name);
    }
    hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<const uint8_t*>(hob) + hob->HobLength);
  }
}

RouterView ReadRouter(const EFI_HOB_GENERIC_HEADER* list) {
  RouterView view = {};
  ForEachGuidHob(list, [&view](const EFI_HOB_GENERIC_HEADER* hob, const EFI_GUID& name) {
    if (SameGuid(name, ActiveDeviceHobGuid) && view.active == nullptr) {
      view.active = reinterpret_cast<const TpmDeviceEntry*>(GuidHobData(hob, sizeof(TpmDeviceEntry)));
    } else if (SameGuid(name, PendingSelectionHobGuid) && view.pending == nullptr) {
      view.pending = reinterpret_cast<const EFI_GUID*>(GuidHobData(hob, sizeof(EFI_GUID)));
    } else if (SameGuid(name, CandidateDeviceHobGuid) && view.candidate_count < kMaxCandidates) {
      const auto* entry = reinterpret_cast<const TpmDeviceEntry*>(GuidHobData(hob, sizeof(TpmDeviceEntry)));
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

void DescribeTpm(Text& text, const TPMPEI_TPM_DEVICE_ENTRY* device) {
  text.Add(" device=");
  if (device == nullptr) {
    text.Add("- use=- startup=- rc=- ph=- sh=- eh=-");
    return;
  }
  text.Add(DeviceName(*reinterpret_cast<const EFI_GUID*>(&device->DeviceGuid)));
  TPM_USER_QUERY query;
  TpmUserQueryTpm(device, &query);
  text.Add(" use=");
  text.AddHex(query.UseStatus, 8);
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
    text.AddHex(query.StartupResponseCode, 8);
    failed = query.QueryStatus;
  } else {
    text.Add(EfiError(query.QueryStatus) ? "-" : "none");
    failed = query.QueryStatus;
  }
  text.Add(" rc=");
  if (EfiError(failed)) {
    text.Add("status:");
    text.AddHex(failed, 8);
    text.Add(" ph=- sh=- eh=-");
    return;
  }
  text.AddHex(query.ResponseCode, 8);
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
  }
  if (count > kMaxPerfRecords) text.Add(",...");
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
  DescribeTpm(text, ChooseDevice(foundation->HobList(), view, scenario));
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
