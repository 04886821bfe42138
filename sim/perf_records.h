// Decoder of the performance-log HOBs into records, for tests and tools.
//
// It reads the HOB list as a later boot phase would: every GUID-extension
// HOB named PerformanceLogHobGuid in list order, its LogHeader, and the
// records back to back in its record area, each stepped over by its own
// RecordLength. It trusts nothing: a record that would run past UsedBytes or
// past the HOB's real length ends the walk of that HOB and is reported in
// `truncated`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "perf/perf_log.h"
#include "platform/pi.h"

namespace sim {

class PeiEnvironment;

struct PerfRecord {
  uint32_t hob_index = 0;  // which log HOB, 0-based in list order
  uint32_t offset = 0;     // byte offset in that HOB's record area
  uint16_t record_type = 0;
  uint8_t record_length = 0;
  uint8_t revision = 0;
  uint16_t measurement_id = 0;
  uint32_t reserved = 0;
  uint64_t timestamp_ns = 0;
  EFI_GUID guid{};
  std::string name;              // up to the NUL, at most 23 characters
  bool name_terminated = false;  // a NUL lies inside the 24-byte field
};

struct PerfLogHob {
  const EFI_HOB_GENERIC_HEADER* hob = nullptr;
  uint16_t hob_length = 0;
  uint32_t used_bytes = 0;
  uint32_t full = 0;
  bool truncated = false;  // the records did not end exactly at UsedBytes
  std::vector<PerfRecord> records;
};

// Every log HOB from `first_hob` to the end of the list.
std::vector<PerfLogHob> DecodePerformanceLogHobs(const EFI_HOB_GENERIC_HEADER* first_hob);
std::vector<PerfLogHob> DecodePerformanceLogHobs(PeiEnvironment& env);

// All records of all log HOBs, in list order.
std::vector<PerfRecord> DecodePerformanceRecords(const EFI_HOB_GENERIC_HEADER* first_hob);
std::vector<PerfRecord> DecodePerformanceRecords(PeiEnvironment& env);

// The records' measurement ids, in order: the shortest readable summary.
std::vector<uint16_t> PerformanceRecordIds(PeiEnvironment& env);

}  // namespace sim
