/*
 * Turns a finished boot report into a trace-event document for a timeline viewer. Timeline first
 * writes metadata that names the process and its tracks, then appends slices and instants for the
 * boot phases, the device calls, the register waits, the TPM's commands and the performance marks.
 * The waits are not recorded in the report: FindRegisterWaits derives them from the register
 * trace. Events are grouped by kind and not sorted by time, which the trace-event format allows.
 */
#include "tools/timeline.h"

#include <cstdio>

#include "sim/engine/tpm_client.h"
#include "sim/tpm_hardware.h"
#include "sim/tpm_register_map.h"
#include "tools/verdict.h"

namespace tool {
namespace {

// The longest cycle of registers a wait may alternate between.
constexpr size_t kLongestCycle = 4;
// Two equal reads in a row can be chance, so a single repeated register counts as a wait from the
// third read on.
constexpr size_t kShortestWait = 3;

// An access to a data register of any locality's page.
bool IsDataAccess(sim::TpmLayout layout, uint32_t address) {
  const uint32_t offset = address - sim::kTpmBaseAddress;  // below the block: past its end
  // The remainder folds the address into one locality's page, so the same register matches
  // whichever locality was used.
  return offset < sim::kTpmRegionSize && sim::IsDataRegister(layout, offset % sim::kTpmLocalityStride);
}

// The fields every event shares. The phase letter is "M" for metadata, "X" for a slice with a
// duration and "i" for an instant; the constant pid keeps all tracks in one process.
Json Event(const std::string& name, const char* phase, int tid) {
  Json event = Json::object();
  event["name"] = name;
  event["ph"] = phase;
  event["pid"] = 1;
  event["tid"] = tid;
  return event;
}

// A slice over [start, end], or an instant on its track when it took no
// time (a zero-length slice would vanish in the viewers).
Json Span(const std::string& name, const char* category, int tid, uint64_t start_ns, uint64_t end_ns, Json args) {
  // An end before the start also becomes an instant, so the unsigned subtraction below cannot
  // wrap.
  Json event = Event(name, end_ns > start_ns ? "X" : "i", tid);
  event["cat"] = category;
  event["ts"] = Microseconds(start_ns);
  if (end_ns > start_ns) {
    event["dur"] = Microseconds(end_ns - start_ns);
  } else {
    // Scope "t" confines the instant's marker to its own thread track.
    event["s"] = "t";
  }
  event["args"] = std::move(args);
  return event;
}

int DeviceTrack(const std::string& device) {
  if (device == "discrete") return kTrackDiscrete;
  if (device == "crb-only") return kTrackCrbOnly;
  return kTrackOtherDevice;
}

}  // namespace

// Scans the trace once from the front and takes the longest repeating run at each position. For
// the reads A B A B A followed by a write, cycle 1 stops after one read and cycle 2 covers five,
// so one wait with 5 reads and the addresses A, B results.
std::vector<RegisterWait> FindRegisterWaits(const BootReport& report) {
  const auto& trace = report.trace;
  const sim::TpmLayout layout = sim::RegisterLayout(report.options.hardware);
  std::vector<bool> status(trace.size());
  // Writes and data-register accesses are marked false and so end any run; they are part of work
  // being done, not of polling.
  for (size_t i = 0; i < trace.size(); ++i) status[i] = !trace[i].write && !IsDataAccess(layout, trace[i].address);
  auto status_read = [&](size_t i) { return status[i]; };
  auto same = [&](size_t a, size_t b) {
    return trace[a].address == trace[b].address && trace[a].width == trace[b].width;
  };
  std::vector<RegisterWait> waits;
  for (size_t i = 0; i < trace.size();) {
    size_t best_length = 0, best_cycle = 0;
    for (size_t cycle = 1; cycle <= kLongestCycle; ++cycle) {
      // The first reads, one cycle's worth, are taken as the pattern; each later read must equal
      // the one a cycle earlier in address and width.
      size_t j = i;
      while (j < trace.size() && status_read(j) && (j < i + cycle || same(j, j - cycle))) ++j;
      // The cycle must repeat at least once, and its registers differ.
      const size_t length = j - i;
      // A A B A A B fits a cycle of 3, but is rejected because A stands twice in the pattern.
      bool distinct = true;
      for (size_t a = i; a < i + cycle && a < j; ++a) {
        for (size_t b = a + 1; b < i + cycle && b < j; ++b) distinct &= !same(a, b);
      }
      // The least lengths are 3, 4, 6 and 8 reads for cycles of 1 to 4. The strict comparison with
      // the best length lets the shorter cycle win a tie.
      if (distinct && length >= std::max(kShortestWait, 2 * cycle) && length > best_length) {
        best_length = length;
        best_cycle = cycle;
      }
    }
    if (best_length == 0) {
      // Advance by one access only, since a wait may begin at the very next one.
      ++i;
      continue;
    }
    RegisterWait wait;
    wait.first = i;
    wait.reads = best_length;
    // Only addresses are kept, so one register read in two widths appears twice here.
    for (size_t k = 0; k < best_cycle; ++k) wait.addresses.push_back(trace[i + k].address);
    wait.start_ns = trace[i].time_ns;
    const size_t after = i + best_length;
    // A wait that runs to the end of the trace has no next access, so the boot's final virtual
    // time closes it.
    wait.end_ns = after < trace.size() ? trace[after].time_ns : report.virtual_time_ns;
    waits.push_back(wait);
    // Resuming after the run keeps the waits in trace order and free of overlap.
    i = after;
  }
  return waits;
}

Json Timeline(const BootReport& report) {
  Json events = Json::array();
  Json process = Event("process_name", "M", kTrackEntry);
  process["args"] = Json{{"name", "tpmpei-run: simulated platform (virtual time)"}};
  events.push_back(process);
  const struct {
    int tid;
    const char* name;
  } tracks[] = {{kTrackEntry, "ModuleEntry"},
                {kTrackTrigger, "LockdownTriggerGuid installed (the lockdown)"},
                {kTrackDiscrete, "discrete TPM device"},
                {kTrackCrbOnly, "CRB-only TPM device (calls, performance marks)"},
                {kTrackOtherDevice, "other TPM device"},
                {kTrackWaits, "register waits"},
                {kTrackEngine, "TPM engine (commands as the TPM ran them)"}};
  // Each track gets a name and a sort index equal to its thread id, so viewers can show the tracks
  // in the enum's order.
  for (const auto& track : tracks) {
    Json name = Event("thread_name", "M", track.tid);
    name["args"] = Json{{"name", track.name}};
    events.push_back(name);
    Json order = Event("thread_sort_index", "M", track.tid);
    order["args"] = Json{{"sort_index", track.tid}};
    events.push_back(order);
  }

  events.push_back(Span("ModuleEntry", "phase", kTrackEntry, report.entry_start_ns, report.entry_end_ns,
                        Json{{"status", EfiStatusName(report.entry_status)}}));
  events.push_back(Span("LockdownTriggerGuid installed", "phase", kTrackTrigger, report.trigger_start_ns,
                        report.trigger_end_ns, Json{{"status", EfiStatusName(report.trigger_status)}}));
  for (const DeviceCall& call : report.calls) {
    Json args = Json::object();
    args["device"] = call.device;
    args["status"] = EfiStatusName(call.status);
    // Optional facts are left out of the arguments when the call has none, not written as null.
    if (call.response_code) args["response_code"] = sim::ResponseCodeName(*call.response_code);
    if (call.hierarchy) args["hierarchy"] = HierarchyWord(*call.hierarchy);
    events.push_back(Span(call.device + " " + StepName(call), "device", DeviceTrack(call.device), call.start_ns,
                          call.end_ns, std::move(args)));
  }
  for (const RegisterWait& wait : FindRegisterWaits(report)) {
    std::string registers;
    for (uint32_t address : wait.addresses) {
      registers += (registers.empty() ? "" : ", ") + RegisterName(report.options.hardware, address);
    }
    events.push_back(
        Span("wait " + registers, "wait", kTrackWaits, wait.start_ns, wait.end_ns, Json{{"reads", wait.reads}}));
  }
  for (const sim::TpmCommandRecord& record : report.tpm_commands) {
    // A command whose code can't be read still gets its slice, named "?"; a response without a
    // readable header only loses its response_code argument.
    const std::optional<uint32_t> code = sim::CommandCodeOf(record.command);
    const std::optional<sim::ResponseHeader> header = sim::ParseResponseHeader(record.response);
    Json args = Json::object();
    args["locality"] = record.locality;
    if (header) args["response_code"] = sim::ResponseCodeName(header->code);
    events.push_back(Span(code ? sim::CommandName(*code) : "?", "tpm", kTrackEngine, record.start_ns,
                          record.complete_ns, std::move(args)));
  }
  for (const PerfMark& mark : report.perf_records) {
    // At the virtual time of the TSC reading the module stamped the record
    // with; the stamp itself, converted with the module's own calibration,
    // is in the arguments.
    Json args = Json::object();
    args["id"] = mark.id;
    args["name"] = mark.name;
    args["timestamp_ns"] = mark.timestamp_ns;
    // Without a matched TSC reading the mark falls back to the module's own stamp, and placed_by
    // tells the reader so.
    const uint64_t at = mark.taken_ns.value_or(mark.timestamp_ns);
    if (!mark.taken_ns) args["placed_by"] = "timestamp_ns (no TSC reading matched)";
    Json event = Event("mark " + PerfMarkText(mark.id), "i", kTrackCrbOnly);
    event["cat"] = "perf";
    event["s"] = "t";
    event["ts"] = Microseconds(at);
    event["args"] = std::move(args);
    events.push_back(std::move(event));
  }
  Json doc = Json::object();
  doc["traceEvents"] = std::move(events);
  // This selects the unit viewers display; the ts and dur values stay in microseconds.
  doc["displayTimeUnit"] = "ns";
  return doc;
}

}  // namespace tool
