// Performance log: firmware-performance string-event records in GUID HOBs
// that later boot phases read.
#pragma once

#include "platform/efi.h"

inline constexpr EFI_GUID PerformanceLogHobGuid = {
    0x3B387BFD, 0x7ABC, 0x4CF2, {0xA0, 0xCA, 0xB6, 0xA1, 0x6C, 0x1B, 0x1B, 0x25}};
inline constexpr EFI_GUID ModuleGuid = {0xA15EE4CD, 0xC21C, 0x44D2, {0x95, 0x47, 0x2F, 0x49, 0x86, 0x9F, 0xB9, 0xD3}};

// Data area of a log HOB: this header, then the record area.
struct LogHeader {
  uint32_t UsedBytes;  // bytes of records in the record area
  uint32_t Reserved;
  uint32_t Full;  // non-zero: writers pass this HOB by
};
static_assert(sizeof(LogHeader) == 12);

inline constexpr uint32_t PerformanceLogDataSize = 10372;
inline constexpr uint32_t PerformanceLogRecordAreaSize = 10360;  // 140 x 74
inline constexpr uint32_t PerformanceLogSlotRoom = 74;           // room demanded per append
static_assert(sizeof(LogHeader) + PerformanceLogRecordAreaSize == PerformanceLogDataSize);

#pragma pack(push, 1)
struct StringEventRecord {
  uint16_t RecordType;   // 0x1011
  uint8_t RecordLength;  // 58
  uint8_t Revision;      // 1
  uint16_t MeasurementId;
  uint32_t Reserved;   // never written
  uint64_t TimeStamp;  // nanoseconds
  EFI_GUID Guid;       // ModuleGuid
  char Name[24];       // NUL-terminated, at most 23 characters
};
#pragma pack(pop)
static_assert(sizeof(StringEventRecord) == 58);
static_assert(offsetof(StringEventRecord, MeasurementId) == 4);
static_assert(offsetof(StringEventRecord, TimeStamp) == 10);
static_assert(offsetof(StringEventRecord, Guid) == 18);
static_assert(offsetof(StringEventRecord, Name) == 34);

inline constexpr uint16_t STRING_EVENT_RECORD_TYPE = 0x1011;

// Attribute values.
inline constexpr uint32_t PerfStart = 0;
inline constexpr uint32_t PerfEnd = 1;
inline constexpr uint32_t PerfPlain = 2;

// Appends one record. CounterValue 0: read the time-stamp counter now; 1:
// time stamp 0. MeasurementId 0 asks for an id derived from Name.
//   EFI_SUCCESS, EFI_UNSUPPORTED (a listed id with a name that is no listed
//   token), EFI_INVALID_PARAMETER (null name for id 0, or a refused id class),
//   EFI_OUT_OF_RESOURCES (no log HOB has room and none can be created, or
//   a HOB that cannot be walked over ends the walk before the end of the
//   list, so that a new log HOB would be out of every walk's reach).
EFI_STATUS LogPerformanceEvent(const char* Name, uint64_t CounterValue, uint16_t MeasurementId, uint32_t Attribute);
