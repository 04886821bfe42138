/*
 * Turns the performance-log HOBs of a HOB list into plain structures. DecodePerformanceLogHobs
 * walks the list and passes each matching HOB to DecodeHob, which checks lengths before it copies
 * records out. The record and id functions flatten that result, and the overloads taking an
 * environment start from its HobList. Each PerfLogHob keeps a pointer into the list, so that
 * memory must outlive it, while the records own their contents.
 */
#include "sim/perf_records.h"

#include <cstring>

#include "sim/pei_environment.h"

namespace sim {
namespace {

// HOBs of other modules may sit at any address (a length that is not a
// multiple of 8 misaligns every HOB after it), so headers are read by copy.
EFI_HOB_GENERIC_HEADER HeaderAt(const void* hob) {
  EFI_HOB_GENERIC_HEADER header;
  std::memcpy(&header, hob, sizeof(header));
  return header;
}

PerfLogHob DecodeHob(const EFI_HOB_GENERIC_HEADER* hob, uint32_t index) {
  PerfLogHob log;
  log.hob = hob;
  const uint16_t hob_length = HeaderAt(hob).HobLength;
  log.hob_length = hob_length;
  const auto* base = reinterpret_cast<const uint8_t*>(hob);
  const uint32_t header_end = GUID_HOB_DATA_OFFSET + sizeof(LogHeader);
  // Too short for a LogHeader: the HOB is still reported, with no records and with used_bytes and
  // full left at 0.
  if (hob_length < header_end) {
    log.truncated = true;
    return log;
  }
  LogHeader header;
  std::memcpy(&header, base + GUID_HOB_DATA_OFFSET, sizeof(header));
  log.used_bytes = header.UsedBytes;
  log.full = header.Full;

  const uint8_t* area = base + header_end;
  const uint32_t real_area = hob_length - header_end;
  // The walk is bounded by the smaller of what the header claims and what the HOB really holds:
  // UsedBytes 200 in an area of 120 gives 120.
  const uint32_t limit = header.UsedBytes < real_area ? header.UsedBytes : real_area;
  uint32_t offset = 0;
  while (offset < limit) {
    // The FPDT header: type (2), length (1), revision (1).
    if (limit - offset < 4) break;
    const uint8_t length = area[offset + 2];
    // The lower bound makes the copy below stay inside the area and the walk advance. A record
    // longer than StringEventRecord is accepted, its extra bytes skipped.
    if (length < sizeof(StringEventRecord) || length > limit - offset) break;
    StringEventRecord raw;
    std::memcpy(&raw, area + offset, sizeof(raw));
    PerfRecord record;
    record.hob_index = index;
    record.offset = offset;
    record.record_type = raw.RecordType;
    record.record_length = raw.RecordLength;
    record.revision = raw.Revision;
    record.measurement_id = raw.MeasurementId;
    record.reserved = raw.Reserved;
    record.timestamp_ns = raw.TimeStamp;
    std::memcpy(&record.guid, area + offset + offsetof(StringEventRecord, Guid), sizeof(EFI_GUID));
    const void* nul = std::memchr(raw.Name, '\0', sizeof(raw.Name));
    record.name_terminated = nul != nullptr;
    // Without a NUL the whole field is taken, so the string never reads past it.
    record.name.assign(raw.Name, nul != nullptr ? static_cast<const char*>(nul) - raw.Name : sizeof(raw.Name));
    log.records.push_back(std::move(record));
    offset += length;
  }
  // Compared with the claimed size, not with the clamped limit. Two 70-byte records with UsedBytes
  // 140 end exactly; with UsedBytes 150 the 10 bytes left over cannot hold a record, and the HOB
  // counts as truncated.
  log.truncated = offset != header.UsedBytes;
  return log;
}

}  // namespace

std::vector<PerfLogHob> DecodePerformanceLogHobs(const EFI_HOB_GENERIC_HEADER* first_hob) {
  std::vector<PerfLogHob> logs;
  const auto* at = reinterpret_cast<const uint8_t*>(first_hob);
  // The list ends at the end-of-list HOB that the PHIT HOB records; no
  // length in it carries the walk further, and a HOB too short to step over
  // ends it.
  EFI_HOB_HANDOFF_INFO_TABLE phit;
  std::memcpy(&phit, at, sizeof(phit));
  const auto* end = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(phit.EfiEndOfHobList));
  while (at < end) {
    const EFI_HOB_GENERIC_HEADER header = HeaderAt(at);
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER) ||
        header.HobLength > end - at) {
      break;
    }
    if (header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && header.HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        std::memcmp(at + offsetof(EFI_HOB_GUID_TYPE, Name), &PerformanceLogHobGuid, sizeof(EFI_GUID)) == 0) {
      // The index is the number of logs found so far, so HOBs of other kinds do not count towards
      // it.
      logs.push_back(
          DecodeHob(reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(at), static_cast<uint32_t>(logs.size())));
    }
    at += header.HobLength;
  }
  return logs;
}

std::vector<PerfLogHob> DecodePerformanceLogHobs(PeiEnvironment& env) {
  return DecodePerformanceLogHobs(env.foundation().HobList());
}

std::vector<PerfRecord> DecodePerformanceRecords(const EFI_HOB_GENERIC_HEADER* first_hob) {
  std::vector<PerfRecord> records;
  // The decoded logs are a temporary that lives until the loop ends, so their records can be moved
  // out instead of copied.
  for (auto& log : DecodePerformanceLogHobs(first_hob)) {
    for (auto& record : log.records) records.push_back(std::move(record));
  }
  return records;
}

std::vector<PerfRecord> DecodePerformanceRecords(PeiEnvironment& env) {
  return DecodePerformanceRecords(env.foundation().HobList());
}

// One id per record, repeats included, so positions match those in DecodePerformanceRecords.
std::vector<uint16_t> PerformanceRecordIds(PeiEnvironment& env) {
  std::vector<uint16_t> ids;
  for (const auto& record : DecodePerformanceRecords(env)) ids.push_back(record.measurement_id);
  return ids;
}

}  // namespace sim
