/*
 * Turns simulated boots into a Markdown report and reads that report back. TableCases pairs
 * behaviours with the lockdown scenarios they apply to, RunCase boots one pair, and JudgeBoot
 * condenses the boot report into a verdict, a reason, a held time, the longest wait and a fault.
 * Tables writes those outcomes out, and OutcomeInTable parses a single row of that text, so the
 * two must agree on column order, separators and the units Duration prints. Cases and outcomes
 * travel as parallel vectors matched by index. Times are virtual nanoseconds until they are
 * formatted.
 */
#include "behaviours/outcome_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "costs/platform.h"
#include "costs/worst_case.h"
#include "sim/engine/tpm_client.h"
#include "sim/tpm_hardware.h"
#include "sim/tpm_register_map.h"
#include "tools/run_report.h"
#include "tools/timeline.h"
#include "tools/verdict.h"

namespace behaviours {
namespace {

// Duration and OutcomeInTable share these factors, so a printed time scales back by the same
// number it was divided by.
constexpr uint64_t kNsPerUs = 1000;
constexpr uint64_t kNsPerMs = 1000 * kNsPerUs;
constexpr uint64_t kNsPerS = 1000 * kNsPerMs;

// What public drivers do about a behaviour, what the module does, and what a
// platform can do where the module leaves the TPM open by design.
struct Note {
  const char* drivers;
  const char* module;
  // May be empty, which means that no remedy is known; Tables then prints "(none known)" if a case
  // stays open by design.
  const char* remedy;
};

// Keyed by profile name; every profile has one (a test holds them together).
const std::map<std::string, Note>& Notes() {
  // Built on the first call and kept until the program ends, so the references NoteFor hands out
  // stay valid. The three texts of an entry are matched by position: a swapped pair would still
  // compile and land in the wrong column.
  static const std::map<std::string, Note> notes = {
      {"sts-valid-lost",
       {"on TIMEOUT_C: commandReady, a short wait and the whole command again, up to 50 times",
        "waits 750 ms for stsValid with Expect clear, then EFI_BUFFER_TOO_SMALL; each step is sent once",
        "the chip's later firmware, which fixes it; the module does not resend"}},
      {"slow-send",
       {"TIMEOUT_B doubled to 4 s for every chip",
        "FIFO: 2 s for commandReady, 750 ms for stsValid after the command; CRB and CRB-only: 200 ms for cmdReady",
        "a TPM firmware whose send-path waits stay within the PTP time-outs; no PCD token lengthens the module's "
        "waits"}},
      {"expect-wrong",
       {"probe once with the Expect checks; on failure skip both",
        "does not look at Expect while sending; after the last byte waits 750 ms for Expect clear",
        "stuck: a TPM whose Expect clears after the last byte (early is harmless)"}},
      {"fast-poll-fails",
       {"status polls of 14.7 to 15 ms for that chip only", "polls every 30 us, for every TPM",
        "not a TPM for this module: a TPM 2.0 that takes 30-us status polls"}},
      {"tis-timeouts",
       {"fixed override: A 750, B 2000 (now 4000), C 750, D 750 ms",
        "reads no time-outs from the TPM; locality 750 ms, commandReady 2 s, stsValid 750 ms, burst count 750 ms, "
        "each counted in 30-us polls, which take longer than 30 us",
        ""}},
      {"long-durations",
       {"short, medium and long durations all 2 minutes", "completion 90 s, then a cancel and 2 s more",
        "a TPM that completes TPM2_Startup and TPM2_HierarchyControl within 90 s"}},
      {"cancel-status",
       {"a per-vendor status comparison when judging a cancel",
        "after the cancel waits 2 s for stsValid and dataAvail, else EFI_DEVICE_ERROR",
        "a TPM that completes its commands within 90 s (only a command past that is cancelled)"}},
      {"false-ready",
       {"read TPM_STS once more", "takes the first commandReady; then waits 750 ms for a burst count",
        "a TPM firmware without the false ready"}},
      {"fast-poll-wedges",
       {"a local change to polls of 750 to 1000 us (not merged)", "polls every 30 us, for every TPM",
        "not a TPM for this module: a TPM that takes 30-us status polls"}},
      {"request-after-relinquish",
       {"an optional 5-ms pause after each relinquish", "never relinquishes; requests locality 0 once and waits 750 ms",
        "firmware that gives locality 0 up before the lockdown waits 5 ms after it (or keeps it)"}},
      {"status-stall",
       {"a status with must-be-zero bits set is invalid (read as 0); a proposal gives up after 60 unanswered "
        "commands",
        "only TPM_ACCESS reading 0xFF means no TPM; 0xFF in TPM_STS passes the commandReady wait and fails the next "
        "one; each step is sent once",
        "install the trigger PPI when the TPM answers; the lockdown is not retried"}},
      {"no-tpm",
       {"no TPM on 0 or all ones; first waits up to TIMEOUT_A for tpmRegValidSts",
        "0xFF at offset 0x00 is no TPM (EFI_NOT_FOUND at once); 0 waits out the 750-ms locality request",
        "nothing to lock: set DiscreteTpmEnabled (35) to 0 on a board without a TPM"}},
      {"locality0-only", {"locality 0 only", "uses locality 0 only", ""}},
      {"ready-quirks",
       {"write commandReady, read, write again if not set; 10 us after the grant; optionally 10 us between stsValid "
        "and dataAvail",
        "one commandReady write and 2 s for it; its next access follows the grant within about 1 us; waits for "
        "stsValid and dataAvail together",
        "ready-write and grant-delay: a TPM firmware without them (data-race is harmless)"}},
      {"burst-quirks",
       {"polls the burst count up to TIMEOUT_A; on a bad response responseRetry, up to 50 times; on a send error "
        "the whole command again, up to 50 times",
        "750 ms for each non-zero burst count; no responseRetry and no resend: the response code read is the one "
        "judged",
        "corrupt: a TPM and bus that deliver the response whole (burst-zero within 750 ms is harmless)"}},
      {"idle-registers",
       {"request the locality, cmdReady and wait for it to clear (within TIMEOUT_C) before reading address and "
        "size; goIdle at the end",
        "writes the addresses after cmdReady (the CRB-only device before it, the values the TPM has anyway); reads "
        "TPM_CRB_CTRL_STS before cmdReady only when IdleBypassCache (25) is 0",
        "keep IdleBypassCache (25) at 0xFF for such a TPM: the idle check before cmdReady is then skipped"}},
      {"locality-order",
       {"requestAccess, locAssigned and tpmRegValidSts (within 200 ms), cmdReady, command, goIdle, relinquish; "
        "polls every 50 to 100 us",
        "obtains the locality before cmdReady and never relinquishes it", ""}},
      {"start-method",
       {"sets the CRB start too", "starts every command by TPM_CRB_CTRL_START alone; PEI has no ACPI start method",
        "acpi: select the device (TpmDeviceSelection, 208) so that no lockdown runs, and disable the hierarchies in "
        "a phase that has the start method"}},
      {"split-buffers",
       {"looks CMD and RSP up separately, clips a size to its region, fails when CMD equals RSP with other sizes",
        "uses TPM_CRB_DATA_BUFFER at 0xFED40080, 3968 bytes, for both; writes the address registers, never reads "
        "them",
        "a firmware TPM whose buffers are the register block's data buffer (that family's later firmware)"}},
      {"shared-buffer", {"takes the sizes from the registers, never assumes 4096", "3968 bytes for both", ""}},
      {"selector-needs-reset",
       {"writes the selector, reports that a reset is needed and fails; when CRB, locks the selector",
        "drives the interface the type field shows (InterfaceTypeCache, 3) and locks the selector as it reads it "
        "(a selector written before the boot and not yet in effect is locked as written)",
        ""}},
      {"self-test-testing",
       {"one self-test; TESTING means running; other commands retried with back-off; anything unexpected: a full "
        "self-test",
        "sends no self-test", ""}},
      {"retry",
       {"resends after 20 ms, doubling, until the pause would pass 2 s",
        "sends each step once: TPM_RC_RETRY and "
        "TPM_RC_TESTING are EFI_DEVICE_ERROR",
        "install the trigger PPI once the TPM is ready for commands; the module does not resend"}},
      {"initialize",
       {"TPM2_Startup(CLEAR), then goes on", "sends TPM2_Startup first and takes TPM_RC_INITIALIZE as success", ""}},
      {"command-durations",
       {"a per-command duration table: TPM2_Startup 750, TPM2_SelfTest 3000, TPM2_HierarchyControl 2000 ms",
        "completion 90 s on the discrete TPM, 3.5 s on the CRB-only TPM", ""}},
      {"system-stall",
       {"does not use the TPM as a random-number source",
        "counts its waits in polls: a stall inside one access costs no poll", ""}},
  };
  return notes;
}

// A profile without a note is a programming error, not a result to report, so this ends the
// program with the profile's name on stderr. Tables calls it for each profile, whether or not the
// remedy is shown.
const Note& NoteFor(const sim::BehaviourProfile& profile) {
  const auto it = Notes().find(profile.name);
  if (it == Notes().end()) {
    std::fprintf(stderr, "behaviours: no note for the profile %s\n", profile.name);
    std::abort();
  }
  return it->second;
}

// A table cell: '|' would end it.
std::string Cell(const std::string& text) {
  std::string cell;
  for (char c : text) {
    // "a|b" becomes "a\|b". The backslash also keeps OutcomeInTable from splitting there, because
    // its separator needs a space directly before the bar.
    if (c == '|') cell += '\\';
    cell += c;
  }
  return cell;
}

// The first step the lockdown judges failed: "TPM2_Startup: EFI_DEVICE_ERROR, TPM_RC_RETRY".
std::string FailedStep(const tool::BootReport& report) {
  const tool::DeviceCall* call = tool::FirstFailedStep(report);
  // Empty means that no step failed; JudgeBoot then falls back on the verdict's own reason.
  if (call == nullptr) return "";
  std::string text = tool::StepName(*call) + ": " + tool::EfiStatusName(tool::StepStatus(*call));
  // A step can fail without a response code, or with a successful one, and then the EFI status
  // alone is the reason.
  if (call->response_code && *call->response_code != sim::kTpmRcSuccess) {
    text += ", " + sim::ResponseCodeName(*call->response_code);
  }
  return text;
}

std::string LongestWait(const tool::BootReport& report) {
  const std::vector<tool::RegisterWait> waits = tool::FindRegisterWaits(report);
  // Compares waits by length, not by when they ended. Among equally long waits max_element gives
  // the first.
  const auto longest = std::max_element(waits.begin(), waits.end(), [](const auto& a, const auto& b) {
    return a.end_ns - a.start_ns < b.end_ns - b.start_ns;
  });
  // Also the case of a boot without register waits: max_element on an empty range returns its end,
  // which must not be dereferenced.
  if (longest == waits.end()) return "";
  std::string names;
  for (uint32_t address : longest->addresses) {
    const std::string name = tool::RegisterName(report.options.hardware, address);
    // One wait can poll several addresses that belong to the same register; the name is then given
    // once. Different registers are joined with a slash.
    if (names.find(name) == std::string::npos) names += (names.empty() ? "" : "/") + name;
  }
  return names + " " + Duration(longest->end_ns - longest->start_ns);
}

// The response bytes the TPM put on the bus during `call`: the data-FIFO
// reads after its last tpmGo, in order (FIFO), or the last value read at each
// offset of the data buffer (CRB). Offsets never read are absent.
std::map<uint32_t, uint8_t> BusResponse(const tool::BootReport& report, const tool::DeviceCall& call) {
  constexpr uint32_t kGo = 0x20;
  const sim::TpmLayout layout = sim::RegisterLayout(report.options.hardware);
  std::map<uint32_t, uint8_t> bytes;
  uint32_t next = 0;
  for (const sim::MmioAccess& access : report.trace) {
    // Both ends of the call count as inside it. Accesses of other calls must stay out, or their
    // bytes would be compared with this call's response.
    if (access.time_ns < call.start_ns || access.time_ns > call.end_ns) continue;
    // Locality 0's page, the one the module drives.
    const uint32_t offset = access.address - sim::kTpmBaseAddress;
    // The subtraction is unsigned, so an address below the TPM's base wraps to a very large offset
    // and is dropped here too, together with the pages of higher localities.
    if (offset >= sim::kTpmLocalityStride) continue;
    if (layout == sim::TpmLayout::Fifo && access.write && offset == sim::fifo::kSts.offset &&
        (access.value & kGo) != 0) {
      // Data read before this start of the command cannot belong to its response, so both the
      // bytes and the running position begin again.
      bytes.clear();
      next = 0;
    }
    // Writes to the data register carry the command; reads of it carry the response.
    if (access.write || !sim::IsDataRegister(layout, offset)) continue;
    for (unsigned i = 0; i < access.width; ++i) {
      // Splits a wide access lowest byte first: a 4-byte read of 0x44332211 gives 0x11, 0x22,
      // 0x33, 0x44.
      const uint8_t byte = static_cast<uint8_t>(access.value >> (8 * i));
      if (layout == sim::TpmLayout::Fifo) {
        // The FIFO is read repeatedly through its data register, so the address says nothing about
        // the position in the response; the count of bytes read so far does.
        bytes[next++] = byte;
      } else {
        // Here the address gives the position: a 2-byte read at 4 bytes into the data buffer fills
        // entries 4 and 5, and a later read of the same place replaces them.
        bytes[offset - sim::crb::kDataBuffer.offset + i] = byte;
      }
    }
  }
  return bytes;
}

// The commands the module sent, shaped for its worst-case path.
std::vector<costs::CommandShape> SentCommands(const tool::BootReport& report) {
  std::vector<costs::CommandShape> shapes;
  for (const tool::DeviceCall& call : report.calls) {
    // A locality request is a device call too, but it sends no command and so has no shape.
    if (call.request_use) continue;
    shapes.push_back(
        {call.command_code.value_or(0), static_cast<uint32_t>(call.command.size()), call.response_capacity});
  }
  return shapes;
}

// Returns the first fault found, or an empty string when the outcome is the design's. The order
// matters: an engine failure comes first because it puts the rest of the report in doubt, then a
// false success, then each call's response, and last the time held.
std::string Fault(const tool::BootReport& report, const tool::Verdict& verdict) {
  if (!report.engine_fault.empty()) return "the TPM engine failed: " + report.engine_fault;
  if (verdict.reason == "hierarchies-enabled") {
    return "every step succeeded, yet the TPM reads back unlocked (a failure reported as success)";
  }
  for (const tool::DeviceCall& call : report.calls) {
    // Only a call that reported success vouches for its response. A failed one is the design's way
    // of refusing it, so its bytes are not compared.
    if (call.request_use || EfiError(call.status)) continue;
    const std::string step = tool::StepName(call);
    // Checked before the contents, so that a response too large for the buffer is reported as such
    // and not as a changed byte.
    if (call.response_size && *call.response_size > call.response_capacity) {
      return step + " returned " + std::to_string(*call.response_size) + " bytes for a buffer of " +
             std::to_string(call.response_capacity) + " (a write outside it)";
    }
    const std::map<uint32_t, uint8_t> bus = BusResponse(report, call);
    // Walks the bytes the caller received, not those on the bus. With 10 bytes returned and 8 read
    // from the bus, byte 8 has no entry and is the fault; bytes read beyond the returned response
    // are not looked at.
    for (uint32_t i = 0; i < call.response.size(); ++i) {
      const auto byte = bus.find(i);
      if (byte == bus.end() || byte->second != call.response[i]) {
        return step + " succeeded with response byte " + std::to_string(i) +
               " other than the TPM gave (data lost or changed)";
      }
    }
  }
  const sim::Timing timing;
  // The limit is the longest path through the module's entry plus that of the lockdown, for this
  // hardware, the idle-bypass setting as it stood before the boot, and the commands this boot
  // sent. A boot cut short after one command is thus measured against a shorter path than a full
  // one.
  const uint64_t bound =
      costs::EntryPath().BoundNs(timing) +
      costs::LockdownPath(report.options.hardware, report.pcd_before.idle_bypass_cache, SentCommands(report))
          .BoundNs(timing);
  // Reaching the bound exactly is still within the design; only a longer time is a fault.
  if (report.virtual_time_ns > bound) {
    return "held the boot " + Duration(report.virtual_time_ns) + ", beyond its own longest path of " + Duration(bound) +
           " (a hang)";
  }
  return "";
}

}  // namespace

// Picks the largest unit that gives at least 1. Seconds and milliseconds are rounded to three
// decimals, so 805100000 ns is "805.100 ms"; below 1 ms whole microseconds are shown and the
// remainder is cut off, so 3900 ns is "3 us".
std::string Duration(uint64_t ns) {
  char text[32];
  if (ns >= kNsPerS) {
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(ns) / kNsPerS);
  } else if (ns >= kNsPerMs) {
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ns) / kNsPerMs);
  } else {
    std::snprintf(text, sizeof text, "%llu us", static_cast<unsigned long long>(ns / kNsPerUs));
  }
  return text;
}

std::vector<Case> TableCases() {
  std::vector<Case> cases;
  // Behaviours form the outer loop, which keeps the rows of one behaviour together, with its
  // scenarios in the cost report's order.
  for (const sim::Behaviour& behaviour : sim::BehaviourForms()) {
    for (const costs::Scenario& scenario : costs::LockdownScenarios()) {
      if (!tool::BehaviourApplies(behaviour, scenario.options.hardware)) continue;
      Case c{behaviour, scenario.name, scenario.options};
      // The behaviour is held twice: Case::behaviour labels the row and options.behaviour drives
      // the boot. They must stay equal, or a row would describe a boot that was not run.
      c.options.behaviour = behaviour;
      cases.push_back(c);
    }
  }
  return cases;
}

CaseOutcome JudgeBoot(const tool::BootReport& report) {
  CaseOutcome outcome;
  const tool::Verdict verdict = tool::Judge(report);
  outcome.locked = verdict.outcome == tool::Outcome::Locked;
  if (!outcome.locked) {
    // The failed step says more than the verdict, so it goes first. The verdict's reason remains
    // for a boot left open although no step failed. A locked outcome keeps its reason empty.
    outcome.reason = FailedStep(report);
    if (outcome.reason.empty()) outcome.reason = verdict.reason;
  }
  outcome.held_ns = report.virtual_time_ns;
  outcome.longest_wait = LongestWait(report);
  outcome.fault = Fault(report, verdict);
  return outcome;
}

// A failed set-up leaves `ended` true and the held time at 0, so its row shows "0 us" and not the
// "-" of a boot that did not end.
CaseOutcome RunCase(const Case& c) {
  tool::BootReport report;
  std::string error;
  if (!tool::RunBoot(c.options, &report, &error)) {
    CaseOutcome outcome;
    outcome.reason = "not set up";
    outcome.fault = "the platform could not be set up: " + error;
    return outcome;
  }
  return JudgeBoot(report);
}

// Runs and stops nothing itself: the caller has already given up on the boot, and `seconds` only
// goes into the text. With `ended` false, Tables prints "-" for the held time.
CaseOutcome Hung(unsigned seconds) {
  CaseOutcome outcome;
  outcome.ended = false;
  outcome.reason = "did not end";
  outcome.fault = "the boot did not end within " + std::to_string(seconds) + " s of real time (a hang)";
  return outcome;
}

std::optional<CaseOutcome> OutcomeInTable(const std::string& tables, const Case& c) {
  // Must match, character for character, the first three cells that Tables writes.
  const std::string start =
      "| " + std::to_string(c.behaviour.profile->row) + " | `" + c.behaviour.Text() + "` | " + c.interface + " | ";
  // The leading newline ties the match to the start of a line, so the same text inside a cell is
  // not taken for a row. The row itself starts at `at` + 1.
  const size_t at = tables.find("\n" + start);
  if (at == std::string::npos) return std::nullopt;
  const size_t end = tables.find(" |\n", at + 1);
  if (end == std::string::npos) return std::nullopt;
  // Verdict, reason, held, longest wait, outcome: the cells after the start.
  std::vector<std::string> cells;
  // Leaves out both the matched start and the closing bar, so what remains is cells with
  // separators only between them.
  const std::string rest = tables.substr(at + 1 + start.size(), end - at - 1 - start.size());
  for (size_t from = 0;;) {
    // An empty cell survives the split: in "locked |  | 3 us" the second search starts right at
    // the next separator and yields an empty reason.
    const size_t bar = rest.find(" | ", from);
    cells.push_back(rest.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
    if (bar == std::string::npos) break;
    from = bar + 3;
  }
  // A row with another number of cells was not written in this format, so it counts as not found.
  if (cells.size() != 5) return std::nullopt;
  CaseOutcome outcome;
  outcome.locked = cells[0] == "locked";
  outcome.reason = cells[1];
  outcome.ended = cells[2] != "-";
  if (outcome.ended) {
    const size_t space = cells[2].find(' ');
    if (space == std::string::npos) return std::nullopt;
    const std::string unit = cells[2].substr(space + 1);
    const double scale = unit == "s" ? kNsPerS : unit == "ms" ? kNsPerMs : kNsPerUs;
    // "805.100 ms" becomes 805.1 * 1000000, or 805100000 ns. Adding 0.5 rounds to the nearest
    // value, since the product may fall just under a whole number and the cast truncates. Digits
    // that Duration dropped do not return, so the result can differ slightly from the time first
    // measured.
    outcome.held_ns = static_cast<uint64_t>(std::stod(cells[2].substr(0, space)) * scale + 0.5);
  }
  outcome.longest_wait = cells[3];
  const std::string fault = "**fault**: ";
  // Tests for the marker at the very start of the cell. "design" does not carry it, and the fault
  // stays empty.
  if (cells[4].rfind(fault, 0) == 0) outcome.fault = cells[4].substr(fault.size());
  return outcome;
}

// Needs an outcome for each case, at the same index; the lengths are not compared.
std::string Tables(const std::vector<Case>& cases, const std::vector<CaseOutcome>& outcomes) {
  std::string out;
  out += "| Row | Behaviour | Interface | Verdict | Reason | Held the boot | Longest wait | Outcome |\n";
  out += "|---:|---|---|---|---|---:|---|---|\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const CaseOutcome& o = outcomes[i];
    // OutcomeInTable finds and splits this row, so a change to its columns, separators or markers
    // has to be made there as well. Free text goes through Cell; the row's identifying cells are
    // written as they are, in the form the lookup builds.
    out += "| " + std::to_string(c.behaviour.profile->row) + " | `" + c.behaviour.Text() + "` | " + c.interface +
           " | " + (o.locked ? "locked" : "open") + " | " + Cell(o.reason) + " | " +
           (o.ended ? Duration(o.held_ns) : "-") + " | " + Cell(o.longest_wait) + " | " +
           (o.fault.empty() ? "design" : "**fault**: " + Cell(o.fault)) + " |\n";
  }
  // Markdown needs the blank line to end the first table; without it the next header would become
  // another row.
  out += "\n";
  out +=
      "| Row | Behaviour | What public drivers do | What the module does | Where it stays open by design: the "
      "platform's remedy |\n";
  out += "|---:|---|---|---|---|\n";
  for (const sim::BehaviourProfile& profile : sim::BehaviourProfiles()) {
    bool open_by_design = false;
    for (size_t i = 0; i < cases.size(); ++i) {
      // Compares addresses, not names, so the cases must point at the very entries
      // BehaviourProfiles() returns. One open case without a fault is enough; an open case with a
      // fault does not count as design.
      if (cases[i].behaviour.profile == &profile && !outcomes[i].locked && outcomes[i].fault.empty()) {
        open_by_design = true;
      }
    }
    const Note& note = NoteFor(profile);
    std::string remedy = open_by_design ? note.remedy : "none needed: locked on every interface";
    // Replaces an empty note only where a remedy is called for.
    if (open_by_design && remedy.empty()) remedy = "(none known)";
    out += "| " + std::to_string(profile.row) + " | `" + profile.name + "` | " + Cell(note.drivers) + " | " +
           Cell(note.module) + " | " + Cell(remedy) + " |\n";
  }
  return out;
}

}  // namespace behaviours
