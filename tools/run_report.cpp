/*
 * Turns the finished record of one simulated or QEMU boot into what the user gets: a JSON
 * document, a short text summary and a listing of register accesses. JsonReport and TextSummary
 * both read the same BootReport and both ask Judge for the verdict, while the small helpers above
 * them name statuses, registers, hierarchies and performance marks. The boot must be over before
 * these functions are called, because they format what the report holds and drive no hardware.
 * Optional values carry much of the meaning: JSON writes an unset one as null, and the summary
 * replaces it with words or drops it. What a platform cannot supply is cut from the finished JSON
 * document as a last step and listed with its reason.
 */
#include "tools/run_report.h"

#include <cstdio>
#include <cstring>

#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "sim/engine/tpm_client.h"
#include "sim/models/crb_model.h"
#include "sim/models/tpm_model.h"
#include "sim/pei_environment.h"
#include "sim/tpm_register_map.h"
#include "tools/verdict.h"

namespace tool {
namespace {

// The buffer holds 159 characters and a terminator, and snprintf silently cuts anything longer.
// Open-ended text, such as the list of marks in TextSummary, is therefore joined with + outside
// this function. The arguments go through C varargs, so a std::string has to be passed as c_str().
std::string Format(const char* format, auto... args) {
  char text[160];
  std::snprintf(text, sizeof(text), format, args...);
  return text;
}

// The digit counts in these three are minimums: Hex2(0x5) gives 0x05, but Hex2(0x1A2) gives 0x1A2,
// so a wide value is not cut to fit.
std::string Hex8(uint32_t value) { return Format("0x%08X", value); }
std::string Hex2(uint32_t value) { return Format("0x%02X", value); }
std::string Hex4(uint32_t value) { return Format("0x%04X", value); }

// Null means that no GUID was recorded. A zero GUID that was recorded is still written out as a
// GUID, which keeps the two cases apart for a reader of the JSON.
Json GuidOrNull(const std::optional<EFI_GUID>& guid) {
  if (!guid) return nullptr;
  return sim::GuidToString(*guid);
}

// Rounds to the microsecond: 1234567 ns becomes "1.235 ms".
std::string Milliseconds(uint64_t ns) { return Format("%.3f ms", static_cast<double>(ns) / 1e6); }

// A zero GUID stands for no selection, so it is caught before DeviceName is asked for a name.
std::string SelectionText(const EFI_GUID& guid) {
  if (sim::IsZeroGuid(guid)) return "none";
  return DeviceName(guid);
}

// RequestUse is tested first because it carries no command. A submission whose command code could
// not be told falls back to the name of the operation itself.
std::string OperationName(const DeviceCall& call) {
  if (call.request_use) return "RequestUse";
  if (!call.command_code) return "SubmitCommand";
  return sim::CommandName(*call.command_code);
}

// A handle outside these three is shown as its number, so an unexpected one stays visible in the
// summary. The JSON takes its shorter words from HierarchyWord instead.
std::string HierarchyName(uint32_t handle) {
  switch (handle) {
    case sim::kTpmRhOwner:
      return "TPM_RH_OWNER";
    case sim::kTpmRhEndorsement:
      return "TPM_RH_ENDORSEMENT";
    case sim::kTpmRhPlatform:
      return "TPM_RH_PLATFORM";
  }
  return Hex8(handle);
}

Json HierarchyOrNull(const std::optional<uint32_t>& handle) {
  if (!handle) return nullptr;
  return HierarchyWord(*handle);
}

// A value that matches no case reads "unknown"; PcdText prints the raw byte next to the name, so
// nothing is lost.
const char* InterfaceTypeName(uint8_t value) {
  switch (value) {
    case InterfaceTis:
      return "TIS";
    case InterfaceFifo:
      return "PTP FIFO";
    case InterfaceCrb:
      return "PTP CRB";
    case InterfaceAbsent:
      return "absent";
    case PcdNotYetKnown:
      return "not yet detected";
  }
  return "unknown";
}

// The cache values stay raw numbers here, while PcdText adds the interface's name for people.
Json PcdJson(const PcdState& pcd) {
  Json json = Json::object();
  json["interface_type_cache"] = pcd.interface_type_cache;
  json["idle_bypass_cache"] = pcd.idle_bypass_cache;
  json["discrete_enabled"] = pcd.discrete_enabled;
  json["crb_only_enabled"] = pcd.crb_only_enabled;
  json["selection"] = sim::GuidToString(pcd.selection);
  return json;
}

// The strings made by Hex2 and SelectionText are temporaries that live until Format returns, which
// is long enough for the c_str() pointers passed to it.
std::string PcdText(const PcdState& pcd) {
  return Format("selection %s, discrete enabled %d, CRB-only enabled %d, interface type %s (%s), idle bypass %s",
                SelectionText(pcd.selection).c_str(), pcd.discrete_enabled ? 1 : 0, pcd.crb_only_enabled ? 1 : 0,
                Hex2(pcd.interface_type_cache).c_str(), InterfaceTypeName(pcd.interface_type_cache),
                Hex2(pcd.idle_bypass_cache).c_str());
}

// The idle bypass value is a parameter because options.idle_bypass may be unset; the caller passes
// the one stored in the report. It appears in the text for the discrete PTP CRB TPM alone.
std::string HardwareText(const RunOptions& options, bool idle_bypass) {
  switch (options.hardware) {
    case Hardware::Tis:
      return "discrete TPM, TIS FIFO interface";
    case Hardware::Fifo:
      return "discrete TPM, PTP FIFO interface";
    case Hardware::Crb:
      return std::string("discrete TPM, PTP CRB interface, idle bypass ") + (idle_bypass ? "1" : "0");
    case Hardware::CrbOnly:
      return "CRB-only TPM";
    case Hardware::None:
      return "no TPM at 0xFED40000";
  }
  return "?";
}

// The interface selector as the summary tells it. A TIS TPM has none, and
// with nothing at 0xFED40000 there is nothing to lock; otherwise the
// simulator saw the module's write, and the board reads the register back.
std::string SelectorText(const BootReport& report) {
  // Hardware without a selector is settled before the platform is looked at, so neither
  // interface_id nor selector_locked is consulted for it.
  switch (report.options.hardware) {
    case Hardware::Tis:
      return "none (a TIS TPM has no interface selector)";
    case Hardware::None:
      return "none (no TPM at 0xFED40000)";
    default:
      break;
  }
  // On QEMU the lock is judged from the register value read after the boot, and that read may be
  // missing. The simulator's answer below comes from selector_locked instead.
  if (report.options.platform == Platform::Qemu) {
    if (!report.interface_id) return "TPM_INTERFACE_ID not read";
    return "TPM_INTERFACE_ID reads " + Hex8(*report.interface_id) + " after the boot: interface selector " +
           ((*report.interface_id & sim::kCrbIdSelectorLock) != 0 ? "locked" : "not locked");
  }
  return std::string("interface selector ") +
         (report.selector_locked ? "locked" : "not locked (TPM_INTERFACE_ID never written with the lock bit)");
}

// Bytes as hexadecimal: "80010000000C" for documents, "80 01 00 ..." for
// people.
std::string HexBytes(const std::vector<uint8_t>& bytes, bool spaced) {
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (spaced && i > 0) text += ' ';
    text += Format("%02X", bytes[i]);
  }
  return text;
}

// TPM_LOC_STATE as the CRB interface lays it out (the value the CRB-only
// device records in the LocalityStateHob): activeLocality is three bits.
constexpr uint32_t kLocStateActiveMask = 0x7;

// The flags are decoded even for a zero value, where they all come out false and the active
// locality 0. A reader should look at nothing_recorded first, or that result looks like a real
// register state.
Json LocalityStateJson(uint32_t value) {
  Json json = Json::object();
  json["value"] = Hex8(value);
  json["nothing_recorded"] = value == 0;
  json["register_valid"] = (value & sim::kCrbLocStateValid) != 0;
  json["locality_assigned"] = (value & sim::kCrbLocStateAssigned) != 0;
  json["active_locality"] = (value >> sim::kCrbLocStateActiveShift) & kLocStateActiveMask;
  json["tpm_established"] = (value & sim::kCrbLocStateEstablished) != 0;
  return json;
}

// Zero is handled first so that an unfilled HOB is not described as a register that is not valid
// with locality 0.
std::string LocalityStateText(uint32_t value) {
  if (value == 0) return Hex8(value) + " (nothing recorded yet)";
  return Hex8(value) + Format(" (register %s, locality %u %s, %s)",
                              (value & sim::kCrbLocStateValid) ? "valid" : "not valid",
                              (value >> sim::kCrbLocStateActiveShift) & kLocStateActiveMask,
                              (value & sim::kCrbLocStateAssigned) ? "assigned" : "not assigned",
                              (value & sim::kCrbLocStateEstablished) ? "established" : "not established");
}

// Where an operation the simulator did not call was found; null for the
// module's own.
Json ForeignJson(const DeviceCall& call) {
  if (!call.foreign) return nullptr;
  Json json = Json::object();
  json["hob"] = call.foreign->hob;
  json["hob_offset"] = call.foreign->hob_offset;
  json["address"] = Hex8(call.foreign->address);
  return json;
}

// An empty subject becomes null, so a consumer tests for null rather than for an empty string.
Json SubjectOrNull(uint32_t code) {
  const std::string subject = sim::ResponseCodeSubject(code);
  return subject.empty() ? Json(nullptr) : Json(subject);
}

// Each result is given only if the step before it happened. With no startup sent, both startup
// fields are null; with a startup that failed to be submitted, startup_status names the error and
// startup_response_code is null, since there is no TPM answer to report. The query's own
// response_code follows the same rule.
Json BoardQueryJson(const BoardQuery& query) {
  Json json = Json::object();
  json["device"] = query.device.empty() ? Json(nullptr) : Json(query.device);
  json["request_use"] = EfiStatusName(query.use_status);
  json["startup_sent"] = query.startup_sent;
  json["startup_status"] = query.startup_sent ? Json(EfiStatusName(query.startup_status)) : Json(nullptr);
  json["startup_response_code"] =
      query.startup_sent && !EfiError(query.startup_status) ? Json(query.startup_response_code) : Json(nullptr);
  json["status"] = EfiStatusName(query.query_status);
  json["response_code"] = EfiError(query.query_status) ? Json(nullptr) : Json(query.response_code);
  json["startup_clear"] = query.have_attributes ? Json(Hex8(query.startup_clear)) : Json(nullptr);
  return json;
}

// Removes "a", "a.b" or "a[].b" (b from every element of the array a).
void RemoveField(Json& doc, const std::string& path) {
  // Works down the path one component at a time. For "commands[].start_us" the dot is at index 10,
  // head is "commands[]" and is trimmed to "commands", and the call repeats with "start_us" on
  // each element, where no dot is left and the key is erased.
  const size_t dot = path.find('.');
  if (dot == std::string::npos) {
    doc.erase(path);
    return;
  }
  std::string head = path.substr(0, dot);
  const std::string rest = path.substr(dot + 1);
  const bool each = head.size() > 2 && head.compare(head.size() - 2, 2, "[]") == 0;
  if (each) head.resize(head.size() - 2);
  // A missing parent ends the walk, so a path into a section that was not written, such as the
  // trace without its option, changes nothing.
  if (!doc.contains(head)) return;
  if (each) {
    for (Json& item : doc[head]) RemoveField(item, rest);
  } else {
    RemoveField(doc[head], rest);
  }
}

}  // namespace

// Both CRB kinds map to the same QEMU device. Null means that QEMU has no device for this hardware
// here, and callers must test for it before making a string of the result.
const char* QemuDeviceName(Hardware hardware) {
  switch (hardware) {
    case Hardware::Fifo:
      return "tpm-tis";
    case Hardware::Crb:
    case Hardware::CrbOnly:
      return "tpm-crb";
    case Hardware::Tis:
    case Hardware::None:
      break;
  }
  return nullptr;
}

// The order of the tests matters: an unknown id has both pointers null, so testing outcome first
// would call it a start.
std::string PerfMeaningText(uint16_t id) {
  const PerfMeaning meaning = MeaningOf(id);
  if (meaning.mark == nullptr) return "not a mark of the CRB-only device";
  if (meaning.outcome == nullptr) return "start of a CRB-only command";
  return std::string("end: ") + meaning.outcome;
}

// Returns one of three shapes: mark and outcome both null for an id that is not a mark, mark alone
// for a start, and both for an end. The other mark functions and JsonReport rely on these shapes.
// The pointers are to string literals, so nobody owns or frees them.
PerfMeaning MeaningOf(uint16_t id) {
  switch (id) {
    case CrbOnlyMarkStart:
      return {"start", nullptr};
    case CrbOnlyMarkSuccess:
      return {"end", "success"};
    case CrbOnlyMarkBadArguments:
      return {"end", "bad-arguments"};
    case CrbOnlyMarkSendFailed:
      return {"end", "send-failed"};
    case CrbOnlyMarkReceiveFailed:
      return {"end", "receive-failed"};
  }
  return {nullptr, nullptr};
}

// The number comes first in every case, so an unknown id is still shown. A successful end reads as
// its four-digit id followed by "end (success)".
std::string PerfMarkText(uint16_t id) {
  const PerfMeaning meaning = MeaningOf(id);
  if (meaning.mark == nullptr) return Hex4(id);
  if (meaning.outcome == nullptr) return Hex4(id) + " " + meaning.mark;
  return Hex4(id) + " " + meaning.mark + " (" + meaning.outcome + ")";
}

// Keeps the fraction: 1500 ns becomes 1.5.
double Microseconds(uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

// A status without a case here is printed as eight hexadecimal digits, so JSON fields that hold a
// status name can also hold such a number in text form.
std::string EfiStatusName(EFI_STATUS status) {
  switch (status) {
    case EFI_SUCCESS:
      return "EFI_SUCCESS";
    case EFI_INVALID_PARAMETER:
      return "EFI_INVALID_PARAMETER";
    case EFI_UNSUPPORTED:
      return "EFI_UNSUPPORTED";
    case EFI_BUFFER_TOO_SMALL:
      return "EFI_BUFFER_TOO_SMALL";
    case EFI_DEVICE_ERROR:
      return "EFI_DEVICE_ERROR";
    case EFI_OUT_OF_RESOURCES:
      return "EFI_OUT_OF_RESOURCES";
    case EFI_NOT_FOUND:
      return "EFI_NOT_FOUND";
    case EFI_ACCESS_DENIED:
      return "EFI_ACCESS_DENIED";
    case EFI_TIMEOUT:
      return "EFI_TIMEOUT";
  }
  return Hex8(status);
}

// Names an address for the trace, trying the PCIe presence register, then the TPM's register
// block, and otherwise giving the bare address. The layout depends on the hardware, so the same
// offset can have different names on different TPMs.
std::string RegisterName(Hardware hardware, uint32_t address) {
  if (address >= CrbOnlyPresenceRegister && address < CrbOnlyPresenceRegister + 4) {
    // An access inside the four-byte register shows its own offset: two bytes past the start gives
    // +0x42.
    return address == CrbOnlyPresenceRegister
               ? "PCIE 00:16.0 +0x40"
               : Format("PCIE 00:16.0 +0x%02X", 0x40 + address - CrbOnlyPresenceRegister);
  }
  // This check has to come before the subtractions below, which are unsigned and would wrap for an
  // address under the base.
  if (address < sim::kTpmBaseAddress || address >= sim::kTpmBaseAddress + sim::kTpmRegionSize) {
    return Hex8(address);
  }
  // The block is a row of equal strides, one for each locality: the quotient picks the locality
  // and the remainder is the register's offset within it. An address one stride plus 0x10 above
  // the base is offset 0x10 of locality 1.
  const uint32_t locality = (address - sim::kTpmBaseAddress) / sim::kTpmLocalityStride;
  const uint32_t offset = (address - sim::kTpmBaseAddress) % sim::kTpmLocalityStride;
  std::string name = sim::TpmRegisterName(sim::RegisterLayout(hardware), offset);
  if (name.empty()) return Hex8(address);
  if (locality != 0) name += Format(" (locality %u)", locality);
  return name;
}

// Builds the document section by section. Most values that are unset are written as null to keep
// their keys in place, but the byte dumps, the trace and the details of a cut HOB list appear only
// when they apply. A consumer must therefore tell a null field from a missing one; "absent"
// explains those removed for the platform.
Json JsonReport(const BootReport& report) {
  const RunOptions& options = report.options;
  Json doc = Json::object();

  const Verdict verdict = Judge(report);
  Json verdict_json = Json::object();
  verdict_json["outcome"] = OutcomeName(verdict.outcome);
  verdict_json["reason"] = verdict.reason.empty() ? Json(nullptr) : Json(verdict.reason);
  verdict_json["detail"] = verdict.detail.empty() ? Json(nullptr) : Json(verdict.detail);
  doc["verdict"] = verdict_json;
  doc["schema_version"] = kSchemaVersion;
  doc["tool"] = Json{{"name", "tpmpei-run"}, {"version", TPMPEI_VERSION}};
  doc["module_image"] =
      Json{{"kind", report.module_image.kind},
           {"path", report.module_image.path},
           {"sha256", report.module_image.sha256.empty() ? Json(nullptr) : Json(report.module_image.sha256)}};

  Json platform = Json::object();
  platform["machine"] = options.platform == Platform::Qemu ? "qemu q35" : "simulator";
  platform["hardware"] = HardwareName(options.hardware);
  platform["device"] = QemuDeviceName(options.hardware) ? Json(QemuDeviceName(options.hardware)) : Json(nullptr);
  platform["idle_bypass"] = report.idle_bypass;
  platform["burst_count"] = options.burst_count ? Json(*options.burst_count) : Json(nullptr);
  // The register value counts only while the register is mapped; null says that it was not, which
  // differs from a mapped register that reads 0.
  platform["presence"] = report.presence_mapped ? Json(Hex8(report.presence_register)) : Json(nullptr);
  platform["boot_mode"] = options.boot_mode == BOOT_ON_S3_RESUME ? "s3" : "normal";
  platform["engine"] = report.engine_description;
  platform["tpm_state"] = report.tpm_state_origin.empty() ? Json(nullptr) : Json(report.tpm_state_origin);
  platform["behaviour"] = options.behaviour ? Json(options.behaviour->Text()) : Json(nullptr);
  doc["platform"] = platform;

  Json faults = Json::array();
  for (const Fault& fault : options.faults) {
    // A fault kind without a value description takes no value, so null is written instead of
    // whatever fault.value holds.
    faults.push_back(Json{{"option", fault.kind->option},
                          {"value", fault.kind->value != nullptr ? Json(fault.value) : Json(nullptr)},
                          {"description", fault.kind->describe(fault)}});
  }
  doc["faults"] = faults;
  doc["expect"] = options.expect ? Json(OutcomeName(*options.expect)) : Json(nullptr);

  Json tpm = Json::object();
  // All the hierarchy flags come from one optional state, so they are either all present or all
  // null. query_error is the reverse: it is filled in exactly when the state is missing.
  tpm["started"] = report.tpm_state.has_value();
  if (report.tpm_state) {
    tpm["ph_enable"] = report.tpm_state->ph_enable;
    tpm["sh_enable"] = report.tpm_state->sh_enable;
    tpm["eh_enable"] = report.tpm_state->eh_enable;
    tpm["ph_enable_nv"] = report.tpm_state->ph_enable_nv;
  } else {
    tpm["ph_enable"] = nullptr;
    tpm["sh_enable"] = nullptr;
    tpm["eh_enable"] = nullptr;
    tpm["ph_enable_nv"] = nullptr;
  }
  tpm["shutdown"] = report.shutdown_reached;
  tpm["query_error"] = report.tpm_state ? Json(nullptr) : Json(report.tpm_state_error);
  Json received = Json::array();
  // These are the exchanges recorded on the TPM's side, whereas "commands" below lists calls made
  // to devices. A call that never reached the TPM can thus be in one list and not in the other.
  for (const auto& exchange : report.tpm_exchanges) {
    Json item = Json::object();
    const std::optional<uint32_t> code = sim::CommandCodeOf(exchange.command);
    item["code"] = code ? sim::CommandName(*code) : "?";
    item["hierarchy"] = HierarchyOrNull(HierarchyOf(exchange.command));
    // A response without a readable header makes the code, its name and its subject null together.
    const std::optional<sim::ResponseHeader> header = sim::ParseResponseHeader(exchange.response);
    item["response_code"] = header ? Json(header->code) : Json(nullptr);
    item["response_code_name"] = header ? Json(sim::ResponseCodeErrorName(header->code)) : Json(nullptr);
    item["response_code_subject"] = header ? SubjectOrNull(header->code) : Json(nullptr);
    item["locality"] = exchange.locality;
    if (options.bytes) {
      item["command_bytes"] = HexBytes(exchange.command, false);
      item["response_bytes"] = HexBytes(exchange.response, false);
    }
    received.push_back(item);
  }
  tpm["received"] = received;
  tpm["started_by_board"] = report.board_query && report.board_query->startup_sent;
  tpm["query"] = report.board_query ? BoardQueryJson(*report.board_query) : Json(nullptr);
  doc["tpm"] = tpm;

  Json request_use = Json::array();
  Json commands = Json::array();
  // One list of calls is split into two arrays. Each keeps the order of the calls, but how
  // RequestUse and commands interleaved has to be worked out from their start times.
  for (const DeviceCall& call : report.calls) {
    Json item = Json::object();
    item["device"] = call.device;
    item["foreign_operation"] = ForeignJson(call);
    if (call.request_use) {
      item["status"] = EfiStatusName(call.status);
      item["start_us"] = Microseconds(call.start_ns);
      item["end_us"] = Microseconds(call.end_ns);
      request_use.push_back(item);
      // RequestUse has no command, so the command fields below are not written for it.
      continue;
    }
    item["code"] = OperationName(call);
    item["hierarchy"] = HierarchyOrNull(call.hierarchy);
    item["status"] = EfiStatusName(call.status);
    item["step_status"] = EfiStatusName(StepStatus(call));
    item["response_code"] = call.response_code ? Json(*call.response_code) : Json(nullptr);
    item["response_code_name"] =
        call.response_code ? Json(sim::ResponseCodeErrorName(*call.response_code)) : Json(nullptr);
    item["response_code_subject"] = call.response_code ? SubjectOrNull(*call.response_code) : Json(nullptr);
    item["reached_tpm"] = call.reached_tpm;
    item["start_us"] = Microseconds(call.start_ns);
    item["end_us"] = Microseconds(call.end_ns);
    if (options.bytes) {
      item["command_bytes"] = HexBytes(call.command, false);
      // response_size tells whether there was a response at all. Without it the field is null, not
      // an empty string, and TextSummary leaves its response line out by the same test.
      item["response_bytes"] = call.response_size ? Json(HexBytes(call.response, false)) : Json(nullptr);
    }
    commands.push_back(item);
  }
  doc["request_use"] = request_use;
  doc["commands"] = commands;

  Json router = Json::object();
  router["active"] = GuidOrNull(report.active);
  router["pending_selection"] = GuidOrNull(report.pending);
  Json candidates = Json::array();
  for (const EFI_GUID& guid : report.candidates) candidates.push_back(sim::GuidToString(guid));
  router["candidates"] = candidates;
  doc["router"] = router;
  const HobListState& hobs = report.hob_list_state;
  Json hob_list = Json::object();
  hob_list["bytes"] = hobs.bytes;
  hob_list["complete"] = hobs.complete;
  // The cut details describe where the list breaks off and have no meaning for a complete one, so
  // they are left out rather than set to null.
  if (!hobs.complete) {
    hob_list["cut_offset"] = hobs.cut_offset;
    hob_list["cut_type"] = hobs.cut_type;
    hob_list["cut_length"] = hobs.cut_length;
    hob_list["cut_reason"] = hobs.cut_reason;
    hob_list["unreachable_bytes"] = hobs.unreachable_bytes;
  }
  hob_list["short_router_hobs"] = hobs.short_router_hobs;
  doc["hob_list"] = hob_list;

  doc["pcd_before"] = PcdJson(report.pcd_before);
  doc["pcd"] = PcdJson(report.pcd);
  doc["interface_selector_locked"] = report.selector_locked;
  doc["interface_id"] = report.interface_id ? Json(Hex8(*report.interface_id)) : Json(nullptr);
  doc["crb_idle"] = report.crb_idle ? Json(*report.crb_idle) : Json(nullptr);
  // The recorded word is given twice: here as a plain number and in locality_state decoded into
  // its fields.
  doc["locality_state_hob"] = report.recorded_locality_state ? Json(*report.recorded_locality_state) : Json(nullptr);
  doc["locality_state"] =
      report.recorded_locality_state ? LocalityStateJson(*report.recorded_locality_state) : Json(nullptr);

  Json perf = Json::array();
  for (const PerfMark& mark : report.perf_records) {
    const PerfMeaning meaning = MeaningOf(mark.id);
    Json item = Json::object();
    item["id"] = mark.id;
    item["id_hex"] = Hex4(mark.id);
    item["mark"] = meaning.mark ? Json(meaning.mark) : Json(nullptr);
    item["outcome"] = meaning.outcome ? Json(meaning.outcome) : Json(nullptr);
    item["timestamp_ns"] = mark.timestamp_ns;
    item["taken_us"] = mark.taken_ns ? Json(Microseconds(*mark.taken_ns)) : Json(nullptr);
    item["name"] = mark.name;
    item["meaning"] = PerfMeaningText(mark.id);
    perf.push_back(item);
  }
  doc["perf_records"] = perf;

  doc["entry_status"] = EfiStatusName(report.entry_status);
  doc["trigger_status"] = EfiStatusName(report.trigger_status);
  doc["virtual_time_us"] = Microseconds(report.virtual_time_ns);
  Json dispatched = Json::array();
  for (const std::string& name : report.dispatched) dispatched.push_back(name);
  doc["dispatched"] = dispatched;
  Json dispatch_log = Json::array();
  for (const std::string& line : report.dispatch_log) dispatch_log.push_back(line);
  doc["dispatch_log"] = dispatch_log;
  doc["board_exit_status"] = report.board_exit_status ? Json(*report.board_exit_status) : Json(nullptr);

  if (options.trace) {
    Json trace = Json::array();
    for (const sim::MmioAccess& access : report.trace) {
      Json item = Json::object();
      item["time_us"] = Microseconds(access.time_ns);
      item["op"] = access.write ? "write" : "read";
      // Widths are recorded in bytes and reported in bits, so a four-byte access is 32.
      item["width"] = access.width * 8;
      item["address"] = Hex8(access.address);
      item["register"] = RegisterName(options.hardware, access.address);
      // A byte access shows two digits and every other width shows eight.
      item["value"] = access.width == 1 ? Hex2(access.value) : Hex8(access.value);
      trace.push_back(item);
    }
    doc["trace"] = trace;
  }
  // What this platform cannot give is left out and named, with the reason.
  Json absent = Json::object();
  // This loop must follow every assignment above, because RemoveField deletes what is already
  // there and a section written later would bring the field back. The whole path is the key, so
  // "commands[].start_us" is listed in just that form.
  for (const auto& [path, why] : report.absent) {
    RemoveField(doc, path);
    absent[path] = why;
  }
  doc["absent"] = absent;
  return doc;
}

// Writes one labelled line per topic, with each label padded to eleven characters so that the
// values line up. New lines should keep that width.
std::string TextSummary(const BootReport& report) {
  const RunOptions& options = report.options;
  const bool qemu = options.platform == Platform::Qemu;
  std::string out;
  auto line = [&](const std::string& text) { out += text + "\n"; };
  line(VerdictLine(Judge(report)));
  std::string platform = HardwareText(options, report.idle_bypass);
  if (qemu) {
    const char* device = QemuDeviceName(options.hardware);
    platform = std::string("QEMU q35, ") + (device != nullptr ? device : "no TPM device") + " (" + platform + ")";
  }
  line("Platform:  " + platform + "; TPM engine: " + report.engine_description +
       (report.tpm_state_origin.empty() ? "" : " (" + report.tpm_state_origin + ")") +
       (options.boot_mode == BOOT_ON_S3_RESUME ? "; S3 resume" : "") +
       (options.behaviour ? "; behaviour " + options.behaviour->Text() : ""));
  if (!options.faults.empty()) {
    std::string faults;
    for (const Fault& fault : options.faults) faults += (faults.empty() ? "" : "; ") + fault.kind->describe(fault);
    line("Faults:    " + faults);
  }
  line("PCD in:    " + PcdText(report.pcd_before));
  if (qemu) {
    std::string dispatched;
    for (const std::string& name : report.dispatched) dispatched += (dispatched.empty() ? "" : ", ") + name;
    line("Dispatch:  " + (dispatched.empty() ? std::string("nothing") : dispatched));
  }
  // The status is shown only if the entry point ran; otherwise there is no result to name.
  const std::string entry = report.entry_called ? EfiStatusName(report.entry_status) : std::string("never called");
  line("Entry:     " + entry + "; lockdown trigger " +
       (report.trigger_installed ? "installed: " + EfiStatusName(report.trigger_status)
                                 : std::string("not installed (--no-trigger)")));

  if (report.calls.empty()) {
    line("Calls:     none (no device operation was called through the router)");
  } else {
    line("Calls:");
    for (const DeviceCall& call : report.calls) {
      // The column widths are minimums, so a longer device or command name pushes the rest to the
      // right instead of being cut.
      std::string text = "  " + Format("%-9s", call.device.c_str()) + Format(" %-22s", OperationName(call).c_str());
      text += " " + EfiStatusName(call.status);
      if (call.response_code) text += ", " + sim::ResponseCodeName(*call.response_code);
      if (call.hierarchy) text += " (" + HierarchyName(*call.hierarchy) + ")";
      // A foreign operation was not called, so this explanation takes the place of the remark
      // below about not reaching the TPM. That remark is made for simulator runs alone, and not
      // for RequestUse, which sends no command.
      if (call.foreign) {
        text += Format(" (not called: %s at 0x%08X in the %s at offset 0x%X is not the module's)",
                       call.request_use ? "RequestUse" : "SubmitCommand", call.foreign->address,
                       call.foreign->hob.c_str(), call.foreign->hob_offset);
      } else if (!qemu && !call.request_use && !call.reached_tpm) {
        text += " (never reached the TPM)";
      }
      line(text);
      if (options.bytes && !call.request_use) {
        line("      command  " + HexBytes(call.command, true));
        if (call.response_size) line("      response " + HexBytes(call.response, true));
      }
    }
  }
  int hierarchy_commands = 0;
  for (const auto& exchange : report.tpm_exchanges) {
    if (auto hierarchy = HierarchyOf(exchange.command)) {
      // The count doubles as the separator test: the first match writes the label and later ones a
      // comma. Owner followed by platform gives "Disabling: TPM_RH_OWNER, TPM_RH_PLATFORM (in this
      // order)". The text goes straight to out because line() would end it after each name.
      if (hierarchy_commands++ == 0)
        out += "Disabling: ";
      else
        out += ", ";
      out += HierarchyName(*hierarchy);
    }
  }
  // The closing words and line break are written only if the label was, so a boot without such
  // commands leaves no stray line.
  if (hierarchy_commands > 0) out += " (in this order)\n";

  // The simulator knows whether TPM2_Shutdown reached the TPM; the board
  // asks the TPM through a later user instead.
  std::string after;
  // On QEMU without a later query the suffix stays empty, and the TPM line says nothing about how
  // its state was obtained.
  if (qemu && report.board_query) {
    after = report.board_query->device.empty()
                ? "; read back by a later TPM user: no device record to ask"
                : "; read back by a later TPM user through the " + report.board_query->device + " record";
  } else if (!qemu) {
    after = std::string("; Shutdown ") + (report.shutdown_reached ? "received" : "not received");
  }
  if (report.tpm_state) {
    const sim::StartupClearState& s = *report.tpm_state;
    // Returns literals rather than std::string because the results go straight into Format's %s
    // arguments.
    auto state = [](bool enabled) { return enabled ? "enabled" : "disabled"; };
    line(Format("TPM:       started; platform %s, owner %s, endorsement %s", state(s.ph_enable), state(s.sh_enable),
                state(s.eh_enable)) +
         after);
  } else {
    line(std::string("TPM:       not started (") + report.tpm_state_error + ")" + after);
  }
  std::string candidates;
  for (const EFI_GUID& guid : report.candidates) candidates += (candidates.empty() ? "" : ", ") + DeviceName(guid);
  // The pending selection has three readings: "no HOB" when nothing was recorded, "none" for a
  // recorded zero GUID, and otherwise the device's name.
  line("Router:    active " + (report.active ? DeviceName(*report.active) : std::string("none")) +
       "; pending selection " + (report.pending ? SelectionText(*report.pending) : std::string("no HOB")) +
       "; candidates " + (candidates.empty() ? std::string("none") : candidates));
  line("HOB list:  " + HobListText(report.hob_list_state));
  line("PCD out:   " + PcdText(report.pcd));
  line("Selector:  " + SelectorText(report));
  // The line is missing when there is no recorded state, whereas a recorded zero still gets a line
  // saying that nothing was recorded yet.
  if (report.recorded_locality_state) {
    line("Locality:  LocalityStateHob holds " + LocalityStateText(*report.recorded_locality_state));
  }
  if (report.perf_records.empty()) {
    line("Perf log:  no records");
  } else {
    std::string marks;
    for (const PerfMark& mark : report.perf_records) marks += (marks.empty() ? "" : ", ") + PerfMarkText(mark.id);
    // Only the count passes through Format; the marks are appended afterwards because a long list
    // would not fit its buffer.
    line(Format("Perf log:  %zu records: ", report.perf_records.size()) + marks);
  }
  if (qemu) {
    line("Time:      no virtual time axis in a QEMU run");
  } else {
    // The two phase durations are differences taken as unsigned nanoseconds, so each end time must
    // not lie before its start or the result wraps to a huge number.
    line("Time:      " + Milliseconds(report.virtual_time_ns) + " virtual (entry " +
         Milliseconds(report.entry_end_ns - report.entry_start_ns) + ", lockdown " +
         Milliseconds(report.trigger_end_ns - report.trigger_start_ns) + ")");
  }
  return out;
}

// Lists whatever accesses the report holds, one per line, without looking at options.trace. A
// four-byte write at 1500 ns starts with "1.500 us  W32", right-aligned on the time.
std::string TraceText(const BootReport& report) {
  std::string out;
  for (const sim::MmioAccess& access : report.trace) {
    // The bit width is padded to two places, so "R8 " and "W32" take the same room and the
    // addresses stay aligned.
    out += Format("%12.3f us  %s%-2u %08X  %-32s %s\n", Microseconds(access.time_ns), access.write ? "W" : "R",
                  access.width * 8u, access.address, RegisterName(report.options.hardware, access.address).c_str(),
                  (access.width == 1 ? Hex2(access.value) : Hex8(access.value)).c_str());
  }
  return out;
}

}  // namespace tool
