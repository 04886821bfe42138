// The boot as a Chrome trace-event file (JSON object form, as Perfetto and
// chrome://tracing read it): one process, the simulated platform; one track
// (thread) per boot phase, per TPM device, for the register waits and for
// the TPM engine; times in microseconds of virtual time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/boot_run.h"
#include "tools/run_report.h"

namespace tool {

// The tracks, by thread id.
enum TimelineTrack : int {
  kTrackEntry = 1,    // ModuleEntry, as the PEI dispatcher ran it
  kTrackTrigger = 2,  // the installation of the lockdown trigger PPI (the lockdown runs in it)
  kTrackDiscrete = 3,
  kTrackCrbOnly = 4,  // its calls and, where it read the TSC, its performance marks
  kTrackOtherDevice = 5,
  kTrackWaits = 6,
  kTrackEngine = 7,  // each command as the TPM ran it
};

// A run of register reads that polls: three or more status reads with no
// write and no data-buffer access between them, repeating one register or a
// short cycle of registers (the FIFO's burst-count wait alternates two).
struct RegisterWait {
  size_t first;  // index in the trace
  size_t reads;
  std::vector<uint32_t> addresses;  // the cycle, in the order read
  uint64_t start_ns;
  uint64_t end_ns;  // when the next access began (the poll step after the last read)
};
std::vector<RegisterWait> FindRegisterWaits(const BootReport& report);

Json Timeline(const BootReport& report);

}  // namespace tool
