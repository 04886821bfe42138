/*
 * Renders one finished BootReport in four ways: a JSON document, a text summary, a register trace
 * and a Chrome trace-event timeline. The public functions take the report as const and keep no
 * state, so they can be called in any order and combination. They draw on the small formatters in
 * the unnamed namespace, and RegisterName and EfiStatusName give an address or status the same
 * wording in each view that shows it. Times arrive in nanoseconds and are converted as they are
 * written, except that the JSON perf records keep nanoseconds.
 */
#include "tools/report.h"

#include <cstdio>
#include <cstring>

#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "sim/engine/tpm_client.h"
#include "sim/models/tpm_model.h"
#include "sim/pei_environment.h"
#include "sim/tpm_register_map.h"

namespace tool {
namespace {

// The result is cut at 159 characters without an error, since snprintf stops at the buffer size
// and still terminates the text. Text of unbounded length therefore has to be joined with
// std::string outside this function. Arguments pass through C varargs, so a std::string must be
// handed over as c_str().
std::string Format(const char* format, auto... args) {
  char text[160];
  std::snprintf(text, sizeof(text), format, args...);
  return text;
}

std::string Hex8(uint32_t value) { return Format("0x%08X", value); }
// Two digits are the minimum, not a limit: 0x5 gives 0x05, while 0x123 would still be printed
// whole.
std::string Hex2(uint32_t value) { return Format("0x%02X", value); }

// Dividing as double keeps the fraction: 1500 ns becomes 1.5.
double Microseconds(uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

// Null means that the report holds no GUID; an all-zero GUID is a value and is still written out
// as text.
Json GuidOrNull(const std::optional<EFI_GUID>& guid) {
  if (!guid) return nullptr;
  return sim::GuidToString(*guid);
}

std::string Milliseconds(uint64_t ns) { return Format("%.3f ms", static_cast<double>(ns) / 1e6); }

// Comparing raw bytes is valid here because EFI_GUID has no padding: 4 + 2 + 2 + 8 bytes fill its
// 16.
bool IsZero(const EFI_GUID& guid) {
  const EFI_GUID zero = ZeroGuid;
  return std::memcmp(&guid, &zero, sizeof(guid)) == 0;
}

// The zero GUID stands for no selection, so it is tested before DeviceName is asked for a device.
std::string SelectionText(const EFI_GUID& guid) {
  if (IsZero(guid)) return "none";
  return DeviceName(guid);
}

// The flag is tested first, so a RequestUse call is named without looking at its command code. A
// command call whose code could not be told falls back to the name of the operation.
std::string OperationName(const DeviceCall& call) {
  if (call.request_use) return "RequestUse";
  if (!call.command_code) return "SubmitCommand";
  return sim::CommandName(*call.command_code);
}

// The hierarchy a TPM2_HierarchyControl block names (its `enable`
// parameter after the handle and the authorisation area), for the summary.
std::optional<uint32_t> HierarchyOf(const std::vector<uint8_t>& command) {
  // The header takes bytes 0 to 9, the handle 10 to 13 and the size of the authorisation area 14
  // to 17, so 18 bytes must be there before that size can be read.
  if (sim::CommandCodeOf(command) != sim::kTpmCcHierarchyControl || command.size() < 18) return std::nullopt;
  const size_t auth_size_at = 14;
  // TPM fields are big-endian. The high bytes are widened to uint32_t first, because a byte would
  // promote to signed int and a shift by 24 could reach its sign bit.
  const uint32_t auth_size = (uint32_t{command[auth_size_at]} << 24) | (uint32_t{command[auth_size_at + 1]} << 16) |
                             (uint32_t{command[auth_size_at + 2]} << 8) | command[auth_size_at + 3];
  // The area has a variable length, so `enable` has no fixed place. With a 9-byte area it starts
  // at 14 + 4 + 9 = 27, and the command must then have at least 31 bytes.
  const size_t enable_at = auth_size_at + 4 + auth_size;
  if (command.size() < enable_at + 4) return std::nullopt;
  return (uint32_t{command[enable_at]} << 24) | (uint32_t{command[enable_at + 1]} << 16) |
         (uint32_t{command[enable_at + 2]} << 8) | command[enable_at + 3];
}

std::string HierarchyName(uint32_t handle) {
  switch (handle) {
    case 0x40000001:
      return "TPM_RH_OWNER";
    case 0x4000000B:
      return "TPM_RH_ENDORSEMENT";
    case 0x4000000C:
      return "TPM_RH_PLATFORM";
  }
  return Hex8(handle);
}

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

// Serves both the state before the boot and the state after it, so the two objects have the same
// keys and can be compared field by field. The caches stay plain numbers here, while PcdText adds
// the interface name.
Json PcdJson(const PcdState& pcd) {
  Json json = Json::MakeObject();
  json.Set("interface_type_cache", pcd.interface_type_cache);
  json.Set("idle_bypass_cache", pcd.idle_bypass_cache);
  json.Set("discrete_enabled", pcd.discrete_enabled);
  json.Set("crb_only_enabled", pcd.crb_only_enabled);
  json.Set("selection", sim::GuidToString(pcd.selection));
  return json;
}

std::string PcdText(const PcdState& pcd) {
  // The strings behind these c_str() pointers are temporaries that live until the end of the full
  // expression, which covers the call to Format. The text must stay within Format's 159
  // characters.
  return Format("selection %s, discrete enabled %d, CRB-only enabled %d, interface type %s (%s), idle bypass %s",
                SelectionText(pcd.selection).c_str(), pcd.discrete_enabled ? 1 : 0, pcd.crb_only_enabled ? 1 : 0,
                Hex2(pcd.interface_type_cache).c_str(), InterfaceTypeName(pcd.interface_type_cache),
                Hex2(pcd.idle_bypass_cache).c_str());
}

std::string HardwareText(const RunOptions& options) {
  switch (options.hardware) {
    case Hardware::Tis:
      return "discrete TPM, TIS FIFO interface";
    case Hardware::Fifo:
      return "discrete TPM, PTP FIFO interface";
    case Hardware::Crb:
      // Shows the value in effect, whether it came from the option or from the hardware's default.
      return std::string("discrete TPM, PTP CRB interface, idle bypass ") + (IdleBypassValue(options) ? "1" : "0");
    case Hardware::CrbOnly:
      return "CRB-only TPM";
    case Hardware::None:
      return "no TPM at 0xFED40000";
  }
  return "?";
}

}  // namespace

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

// Tries the presence register, then the TPM's region, then gives up and returns the plain address.
// The hardware matters because one offset can mean different registers in the CRB and FIFO
// layouts.
std::string RegisterName(Hardware hardware, uint32_t address) {
  if (address >= CrbOnlyPresenceRegister && address < CrbOnlyPresenceRegister + 4) {
    // An access to a later byte of the register shows its own offset: the second byte comes out as
    // +0x41.
    return address == CrbOnlyPresenceRegister
               ? "PCIE 00:16.0 +0x40"
               : Format("PCIE 00:16.0 +0x%02X", 0x40 + address - CrbOnlyPresenceRegister);
  }
  // This must come before the subtractions below, as an address under the base would wrap to a
  // large unsigned number.
  if (address < sim::kTpmBaseAddress || address >= sim::kTpmBaseAddress + sim::kTpmRegionSize) {
    return Hex8(address);
  }
  // Each locality repeats the same registers one stride further on. With a base of 0xFED40000 and
  // a stride of 0x1000, address 0xFED41018 is offset 0x18 in locality 1.
  const uint32_t locality = (address - sim::kTpmBaseAddress) / sim::kTpmLocalityStride;
  const uint32_t offset = (address - sim::kTpmBaseAddress) % sim::kTpmLocalityStride;
  const bool crb = hardware == Hardware::Crb || hardware == Hardware::CrbOnly;
  const bool fifo = hardware == Hardware::Tis || hardware == Hardware::Fifo;
  std::string name = sim::TpmRegisterName(crb    ? sim::TpmLayout::Crb
                                          : fifo ? sim::TpmLayout::Fifo
                                                 : sim::TpmLayout::Unknown,
                                          offset);
  // Without a name the full address is returned; the locality is not added, since the address
  // already contains it.
  if (name.empty()) return Hex8(address);
  if (locality != 0) name += Format(" (locality %u)", locality);
  return name;
}

// Builds the document section by section. A value that the run does not have is mostly written as
// null instead of being dropped, so readers can rely on the keys; at the top level only `trace`
// depends on an option.
Json JsonReport(const BootReport& report) {
  const RunOptions& options = report.options;
  Json doc = Json::MakeObject();

  Json platform = Json::MakeObject();
  platform.Set("hardware", HardwareName(options.hardware));
  platform.Set("idle_bypass", IdleBypassValue(options));
  // This is the option as given, not a value in effect: null means that --burst-count was not used
  // and the model kept its own.
  platform.Set("burst_count", options.burst_count ? Json(*options.burst_count) : Json(nullptr));
  const std::optional<uint32_t> presence = PresenceValue(options);
  platform.Set("presence", presence ? Json(Hex8(*presence)) : Json(nullptr));
  platform.Set("boot_mode", options.boot_mode == BOOT_ON_S3_RESUME ? "s3" : "normal");
  platform.Set("engine", report.engine_description);
  doc.Set("platform", platform);

  Json tpm = Json::MakeObject();
  tpm.Set("started", report.tpm_state.has_value());
  // Either the four flags or query_error carries information. If the state could not be read, the
  // flags are null and the error text says why, so a reader must not take null for disabled.
  if (report.tpm_state) {
    tpm.Set("ph_enable", report.tpm_state->ph_enable);
    tpm.Set("sh_enable", report.tpm_state->sh_enable);
    tpm.Set("eh_enable", report.tpm_state->eh_enable);
    tpm.Set("ph_enable_nv", report.tpm_state->ph_enable_nv);
  } else {
    tpm.Set("ph_enable", nullptr);
    tpm.Set("sh_enable", nullptr);
    tpm.Set("eh_enable", nullptr);
    tpm.Set("ph_enable_nv", nullptr);
  }
  tpm.Set("shutdown", report.shutdown_reached);
  tpm.Set("query_error", report.tpm_state ? Json(nullptr) : Json(report.tpm_state_error));
  Json received = Json::MakeArray();
  for (const auto& exchange : report.tpm_exchanges) {
    Json item = Json::MakeObject();
    const std::optional<uint32_t> code = sim::CommandCodeOf(exchange.command);
    item.Set("code", code ? sim::CommandName(*code) : "?");
    const std::optional<sim::ResponseHeader> header = sim::ParseResponseHeader(exchange.response);
    item.Set("response_code", header ? Json(header->code) : Json(nullptr));
    item.Set("locality", exchange.locality);
    received.Push(item);
  }
  tpm.Set("received", received);
  doc.Set("tpm", tpm);

  Json request_use = Json::MakeArray();
  Json commands = Json::MakeArray();
  // Splits the calls into two arrays, since a RequestUse entry has no command or response fields.
  // Each array keeps call order, and the start and end times let a reader merge them again.
  for (const DeviceCall& call : report.calls) {
    Json item = Json::MakeObject();
    item.Set("device", call.device);
    if (call.request_use) {
      item.Set("status", EfiStatusName(call.status));
      item.Set("start_us", Microseconds(call.start_ns));
      item.Set("end_us", Microseconds(call.end_ns));
      request_use.Push(item);
      continue;
    }
    item.Set("code", OperationName(call));
    item.Set("status", EfiStatusName(call.status));
    // Null means that no response code was obtained, which differs from 0, the TPM's code for
    // success.
    item.Set("response_code", call.response_code ? Json(*call.response_code) : Json(nullptr));
    item.Set("response_code_name",
             call.response_code ? Json(sim::ResponseCodeName(*call.response_code)) : Json(nullptr));
    item.Set("reached_tpm", call.reached_tpm);
    item.Set("start_us", Microseconds(call.start_ns));
    item.Set("end_us", Microseconds(call.end_ns));
    commands.Push(item);
  }
  doc.Set("request_use", request_use);
  doc.Set("commands", commands);

  Json router = Json::MakeObject();
  router.Set("active", GuidOrNull(report.active));
  router.Set("pending_selection", GuidOrNull(report.pending));
  Json candidates = Json::MakeArray();
  for (const EFI_GUID& guid : report.candidates) candidates.Push(sim::GuidToString(guid));
  router.Set("candidates", candidates);
  doc.Set("router", router);

  doc.Set("pcd_before", PcdJson(report.pcd_before));
  doc.Set("pcd", PcdJson(report.pcd));
  doc.Set("interface_selector_locked", report.selector_locked);
  doc.Set("locality_state_hob", report.recorded_locality_state ? Json(*report.recorded_locality_state) : Json(nullptr));

  Json perf = Json::MakeArray();
  for (const PerfMark& mark : report.perf_records) {
    Json item = Json::MakeObject();
    item.Set("id", mark.id);
    item.Set("timestamp_ns", mark.timestamp_ns);
    item.Set("name", mark.name);
    perf.Push(item);
  }
  doc.Set("perf_records", perf);

  doc.Set("entry_status", EfiStatusName(report.entry_status));
  doc.Set("trigger_status", EfiStatusName(report.trigger_status));
  doc.Set("virtual_time_us", Microseconds(report.virtual_time_ns));

  // The option gates only this section; Timeline reads the recorded accesses without consulting
  // it.
  if (options.trace) {
    Json trace = Json::MakeArray();
    for (const sim::MmioAccess& access : report.trace) {
      Json item = Json::MakeObject();
      item.Set("time_us", Microseconds(access.time_ns));
      item.Set("op", access.write ? "write" : "read");
      // The width is held in bytes and reported in bits, so 4 becomes 32.
      item.Set("width", access.width * 8);
      item.Set("address", Hex8(access.address));
      item.Set("register", RegisterName(options.hardware, access.address));
      item.Set("value", access.width == 1 ? Hex2(access.value) : Hex8(access.value));
      trace.Push(item);
    }
    doc.Set("trace", trace);
  }
  return doc;
}

std::string TextSummary(const BootReport& report) {
  std::string out;
  // Ends each finished line with a newline. The hierarchy line further down is built in pieces and
  // bypasses this helper.
  auto line = [&](const std::string& text) { out += text + "\n"; };
  line("Platform:  " + HardwareText(report.options) + "; TPM engine: " + report.engine_description +
       (report.options.boot_mode == BOOT_ON_S3_RESUME ? "; S3 resume" : ""));
  line("PCD in:    " + PcdText(report.pcd_before));
  line("Entry:     " + EfiStatusName(report.entry_status) +
       "; lockdown trigger installed: " + EfiStatusName(report.trigger_status));

  if (report.calls.empty()) {
    line("Calls:     none (no device operation was called through the router)");
  } else {
    line("Calls:");
    for (const DeviceCall& call : report.calls) {
      // The widths are minimums: a longer device or operation name shifts the rest of its line and
      // is not cut.
      std::string text = "  " + Format("%-9s", call.device.c_str()) + Format(" %-22s", OperationName(call).c_str());
      text += " " + EfiStatusName(call.status);
      if (call.response_code) text += ", " + sim::ResponseCodeName(*call.response_code);
      if (!call.request_use && !call.reached_tpm) text += " (never reached the TPM)";
      line(text);
    }
  }
  // Lists the hierarchies in the order the TPM received the commands. The first match writes the
  // label, later ones a comma, and the closing text follows only if the label was written, so a
  // run without such commands leaves no line at all.
  int hierarchy_commands = 0;
  for (const auto& exchange : report.tpm_exchanges) {
    if (auto hierarchy = HierarchyOf(exchange.command)) {
      if (hierarchy_commands++ == 0)
        out += "Disabling: ";
      else
        out += ", ";
      out += HierarchyName(*hierarchy);
    }
  }
  if (hierarchy_commands > 0) out += " (in this order)\n";

  if (report.tpm_state) {
    const sim::StartupClearState& s = *report.tpm_state;
    // Returns string literals, which can go through Format's varargs as they are. Below, sh_enable
    // is reported as owner, because the owner handle controls the storage hierarchy.
    auto state = [](bool enabled) { return enabled ? "enabled" : "disabled"; };
    line(Format("TPM:       started; platform %s, owner %s, endorsement %s; Shutdown %s", state(s.ph_enable),
                state(s.sh_enable), state(s.eh_enable), report.shutdown_reached ? "received" : "not received"));
  } else {
    line(std::string("TPM:       not started (") + report.tpm_state_error + "); Shutdown " +
         (report.shutdown_reached ? "received" : "not received"));
  }
  std::string candidates;
  for (const EFI_GUID& guid : report.candidates) candidates += (candidates.empty() ? "" : ", ") + DeviceName(guid);
  // A pending selection has three forms: "no HOB" when none was found, "none" for a zero GUID, or
  // a device name.
  line("Router:    active " + (report.active ? DeviceName(*report.active) : std::string("none")) +
       "; pending selection " + (report.pending ? SelectionText(*report.pending) : std::string("no HOB")) +
       "; candidates " + (candidates.empty() ? std::string("none") : candidates));
  line("PCD out:   " + PcdText(report.pcd));
  line(std::string("Selector:  interface selector ") + (report.selector_locked ? "locked" : "not locked"));
  // Tests whether a state was recorded, not its value, so a state of 0 still gets its line.
  if (report.recorded_locality_state) {
    line("Locality:  LocalityStateHob holds " + Hex8(*report.recorded_locality_state));
  }
  if (report.perf_records.empty()) {
    line("Perf log:  no records");
  } else {
    std::string ids;
    for (const PerfMark& mark : report.perf_records) ids += (ids.empty() ? "" : " ") + Format("0x%04X", mark.id);
    // The ids are appended outside Format, because a long list would be cut at its buffer size.
    line(Format("Perf log:  %zu records: ", report.perf_records.size()) + ids);
  }
  line("Time:      " + Milliseconds(report.virtual_time_ns) + " virtual (entry " +
       Milliseconds(report.entry_end_ns - report.entry_start_ns) + ", lockdown " +
       Milliseconds(report.trigger_end_ns - report.trigger_start_ns) + ")");
  return out;
}

// Each access is a row of about 75 characters, well under Format's limit unless a register name is
// very long. The direction and width in bits are joined, as in R32 or W8.
std::string TraceText(const BootReport& report) {
  std::string out;
  for (const sim::MmioAccess& access : report.trace) {
    out += Format("%12.3f us  %s%-2u %08X  %-32s %s\n", Microseconds(access.time_ns), access.write ? "W" : "R",
                  access.width * 8u, access.address, RegisterName(report.options.hardware, access.address).c_str(),
                  (access.width == 1 ? Hex2(access.value) : Hex8(access.value)).c_str());
  }
  return out;
}

Json Timeline(const BootReport& report) {
  Json events = Json::MakeArray();
  // Adds a complete event ("X"), which carries its start and duration in one record. Start 1500 ns
  // and end 4000 ns give ts 1.5 and dur 2.5. The subtraction is unsigned, so the end must not lie
  // before the start.
  auto span = [&](const std::string& name, const char* category, int tid, uint64_t start_ns, uint64_t end_ns,
                  Json args) {
    Json event = Json::MakeObject();
    event.Set("name", name);
    event.Set("cat", category);
    event.Set("ph", "X");
    event.Set("pid", 1);
    event.Set("tid", tid);
    event.Set("ts", Microseconds(start_ns));
    event.Set("dur", Microseconds(end_ns - start_ns));
    event.Set("args", std::move(args));
    events.Push(std::move(event));
  };
  // Adds a metadata event ("M") that labels a track. The numbers given here must match the tid
  // values used for the events below.
  auto thread_name = [&](int tid, const char* name) {
    Json event = Json::MakeObject();
    event.Set("name", "thread_name");
    event.Set("ph", "M");
    event.Set("pid", 1);
    event.Set("tid", tid);
    event.Set("args", Json(Json::Object{{"name", name}}));
    events.Push(std::move(event));
  };
  thread_name(1, "PEI");
  thread_name(2, "device calls");
  thread_name(3, "register waits");
  thread_name(4, "TPM");
  thread_name(5, "performance log");

  span("ModuleEntry", "phase", 1, report.entry_start_ns, report.entry_end_ns,
       Json(Json::Object{{"status", EfiStatusName(report.entry_status)}}));
  span("LockdownTriggerGuid installed", "phase", 1, report.trigger_start_ns, report.trigger_end_ns,
       Json(Json::Object{{"status", EfiStatusName(report.trigger_status)}}));
  for (const DeviceCall& call : report.calls) {
    Json args = Json::MakeObject();
    args.Set("device", call.device);
    args.Set("status", EfiStatusName(call.status));
    if (call.response_code) args.Set("response_code", sim::ResponseCodeName(*call.response_code));
    span(call.device + " " + OperationName(call), "device", 2, call.start_ns, call.end_ns, std::move(args));
  }

  // A wait is a run of reads of one register with nothing else between.
  const auto& trace = report.trace;
  // i marks the start of a run and j the first access after it. A write ends the inner loop at
  // once, so it forms a run of its own.
  for (size_t i = 0; i < trace.size();) {
    size_t j = i + 1;
    while (j < trace.size() && !trace[i].write && !trace[j].write && trace[j].address == trace[i].address &&
           trace[j].width == trace[i].width) {
      ++j;
    }
    // One or two reads are not counted as polling. If reads of one register fill entries 4 to 6
    // and a write follows at 7, then j - i is 3 and the span runs from entry 4 to entry 7.
    if (j - i >= 3) {
      // The wait lasts until the next access; a run that reaches the end of the trace is closed
      // with the end of the boot.
      const uint64_t end_ns = j < trace.size() ? trace[j].time_ns : report.virtual_time_ns;
      span("wait " + RegisterName(report.options.hardware, trace[i].address), "wait", 3, trace[i].time_ns, end_ns,
           Json(Json::Object{{"reads", static_cast<unsigned>(j - i)}}));
    }
    i = j;
  }
  for (const sim::TpmCommandRecord& record : report.tpm_commands) {
    const std::optional<uint32_t> code = sim::CommandCodeOf(record.command);
    const std::optional<sim::ResponseHeader> header = sim::ParseResponseHeader(record.response);
    Json args = Json::MakeObject();
    args.Set("locality", record.locality);
    if (header) args.Set("response_code", sim::ResponseCodeName(header->code));
    span(code ? sim::CommandName(*code) : "?", "tpm", 4, record.start_ns, record.complete_ns, std::move(args));
  }
  // Marks are instants ("i") drawn on their own track only (scope "t"), as they have a time but no
  // duration.
  for (const PerfMark& mark : report.perf_records) {
    Json event = Json::MakeObject();
    event.Set("name", Format("mark 0x%04X %s", mark.id, mark.name.c_str()));
    event.Set("cat", "perf");
    event.Set("ph", "i");
    event.Set("s", "t");
    event.Set("pid", 1);
    event.Set("tid", 5);
    // The record's own stamp is on the TSC's time base, which the module
    // calibrated against the PM timer; it is shown as the module stamped it.
    event.Set("ts", Microseconds(mark.timestamp_ns));
    events.Push(std::move(event));
  }
  Json doc = Json::MakeObject();
  // This empties `events`, which span and thread_name write to, so events must be added before
  // this point.
  doc.Set("traceEvents", std::move(events));
  doc.Set("displayTimeUnit", "ns");
  return doc;
}

}  // namespace tool
