// Performance log: string-event records appended to performance-log HOBs.
//
// Every call walks the HOB list from its head; nothing is kept between calls.
// The LogHeader at the start of each log HOB's data is the whole of the
// coordination between the modules that write the log.
#include "perf/perf_log.h"

#include "perf/perf_log_internal.h"
#include "platform/hob.h"
#include "platform/memory.h"
#include "platform/port.h"
#include "timer/timer.h"

namespace {

constexpr uint8_t RecordFixedLength = 34;  // offsets 0 to 33, up to the name
constexpr uint8_t RecordNameFieldLength = 24;
constexpr uint32_t RecordNameMaxCharacters = 23;
constexpr uint32_t StringLimit = 1000000;
constexpr uint32_t LowestRecordAreaOffset = sizeof(LogHeader);
static_assert(RecordFixedLength + RecordNameFieldLength == sizeof(StringEventRecord));

constexpr const char* ListedTokens[] = {
    "SEC", "PEI", "DXE", "BDS", "DB:Start:", "DB:Support:", "DB:Stop:", "LoadImage:", "StartImage:", "PEIM",
};

constexpr const char UnknownName[] = "unknown name";
constexpr const char PeimName[] = "PEIM";
constexpr const char LoadImageName[] = "LoadImage:";

// Where the header fields lie in a log HOB's data. The data follows other
// modules' HOBs, so it may lie at any byte address: the fields are loaded
// and stored as unaligned words.
constexpr uint32_t UsedBytesAt = offsetof(LogHeader, UsedBytes);
constexpr uint32_t FullAt = offsetof(LogHeader, Full);
// A log HOB too short for its own header is passed by untouched.
constexpr uint32_t MinimumLogHobLength = GUID_HOB_DATA_OFFSET + sizeof(LogHeader);

// The room test of a log HOB, whose record area really holds RealAreaSize
// bytes (from its HobLength). Another writer's UsedBytes may hold anything,
// so the test is written so that it cannot wrap; and a HOB shorter than the
// standard one takes a record only where all 58 bytes of it fit.
bool HasRoom(uint32_t UsedBytes, uint32_t RealAreaSize) {
  if (UsedBytes > PerformanceLogRecordAreaSize - PerformanceLogSlotRoom) return false;
  if (RealAreaSize < sizeof(StringEventRecord)) return false;
  return UsedBytes <= RealAreaSize - sizeof(StringEventRecord);
}

enum class IdClass { CallerName, Peim, LoadImage, AlwaysRefused, Accepted, RefusedWhenPlain };

IdClass ClassifyId(uint16_t Id) {
  switch (Id) {
    case 0:
      return IdClass::CallerName;
    case 1:
    case 2:
      return IdClass::Peim;
    case 3:
    case 4:
      return IdClass::LoadImage;
    case 0x10:
    case 0x11:
    case 0x20:
    case 0x21:
      return IdClass::AlwaysRefused;
    case 0x30:
    case 0x31:
    case 0x40:
    case 0x41:
    case 0x50:
    case 0x51:
      return IdClass::Accepted;
    default:
      return IdClass::RefusedWhenPlain;
  }
}

const char* CallerNameOrUnknown(const char* Name) {
  if (Name == nullptr || Name[0] == '\0') return UnknownName;
  return Name;
}

// The first log HOB with room for one more record, marking full on the way
// those that have none; a new log HOB when none has room. Header: the log
// HOB's data, where its LogHeader begins.
EFI_STATUS ReserveRecordSlot(uint8_t** Header, uint8_t** RecordSlot);

}  // namespace

EFI_STATUS LogPerformanceEvent(const char* Name, uint64_t CounterValue, uint16_t MeasurementId, uint32_t Attribute) {
  uint16_t id = MeasurementId;

  // Id rules; a plain point keeps the id it was given.
  if (Attribute != PerfPlain) {
    if (id != 0) {
      const bool listedToken = IsListedToken(Name) != 0;
      if (IsListedMeasurementId(id)) {
        if (!listedToken) return EFI_UNSUPPORTED;
      } else if (!listedToken) {
        if (Attribute == PerfStart) {
          if ((id & 0x000F) != 0) id = static_cast<uint16_t>(id & 0xFFF0);
        } else if (Attribute == PerfEnd) {
          if ((id & 0x000F) == 0) id = static_cast<uint16_t>(id + 1);
        }
      }
    } else {
      const EFI_STATUS status = TokenToMeasurementId(Name, static_cast<uint8_t>(Attribute), &id);
      if (EfiError(status)) return status;
    }
  }

  uint8_t* header = nullptr;
  uint8_t* slot = nullptr;
  const EFI_STATUS reserved = ReserveRecordSlot(&header, &slot);
  if (EfiError(reserved)) return reserved;

  uint64_t timeStamp = 0;
  if (CounterValue == 0) {
    timeStamp = TicksToNanoseconds(port::ReadTimeStampCounter());
  } else if (CounterValue != 1) {
    timeStamp = TicksToNanoseconds(CounterValue);
  }

  const char* storedName = nullptr;
  switch (ClassifyId(id)) {
    case IdClass::AlwaysRefused:
      return EFI_INVALID_PARAMETER;
    case IdClass::RefusedWhenPlain:
      if (Attribute == PerfPlain) return EFI_INVALID_PARAMETER;
      storedName = CallerNameOrUnknown(Name);
      break;
    case IdClass::Peim:
      storedName = PeimName;
      break;
    case IdClass::LoadImage:
      storedName = LoadImageName;
      break;
    case IdClass::CallerName:
    case IdClass::Accepted:
      storedName = CallerNameOrUnknown(Name);
      break;
  }

  // The slot lies at any byte offset; the record is packed, so every field
  // is written through the packed layout. Reserved and the bytes after the
  // name's NUL keep what the record area held.
  StringEventRecord* record = reinterpret_cast<StringEventRecord*>(slot);
  record->RecordType = STRING_EVENT_RECORD_TYPE;
  record->RecordLength = RecordFixedLength;
  record->Revision = 1;
  record->MeasurementId = id;
  record->TimeStamp = timeStamp;
  CopyBytes(slot + offsetof(StringEventRecord, Guid), &ModuleGuid, sizeof(EFI_GUID));
  uint8_t recordLength = record->RecordLength;
  CopyRecordName(record->Name, storedName, &recordLength);
  record->RecordLength = recordLength;

  StoreUnaligned<uint32_t>(header + UsedBytesAt, LoadUnaligned<uint32_t>(header + UsedBytesAt) + recordLength);
  return EFI_SUCCESS;
}

namespace {

EFI_STATUS ReserveRecordSlot(uint8_t** Header, uint8_t** RecordSlot) {
  const void* from = GetHobListStart();
  for (;;) {
    EFI_HOB_GENERIC_HEADER* hob = NextGuidHobOfLength(&PerformanceLogHobGuid, MinimumLogHobLength, from);
    if (hob == nullptr) break;
    const uint32_t length = HobLengthOf(hob);
    uint8_t* header = static_cast<uint8_t*>(GuidHobData(hob));
    if (LoadUnaligned<uint32_t>(header + FullAt) == 0) {
      const uint32_t used = LoadUnaligned<uint32_t>(header + UsedBytesAt);
      if (HasRoom(used, length - MinimumLogHobLength)) {
        *Header = header;
        *RecordSlot = header + LowestRecordAreaOffset + used;
        return EFI_SUCCESS;
      }
      StoreUnaligned<uint32_t>(header + FullAt, 1);
    }
    from = reinterpret_cast<uint8_t*>(hob) + length;
  }

  // A HOB that ends every walk early (too short to step over, running past
  // the end, an end-of-list HOB of its own) hides whatever is created behind
  // it: a new log HOB would never be found, by a reader or by the next mark,
  // which would make another. The mark writes nothing then.
  if (ReachableEndOfHobList(from) == nullptr) return EFI_OUT_OF_RESOURCES;
  void* data = NewGuidHob(&PerformanceLogHobGuid, PerformanceLogDataSize);
  if (data == nullptr) return EFI_OUT_OF_RESOURCES;
  ZeroBytes(data, PerformanceLogDataSize);
  *Header = static_cast<uint8_t*>(data);
  *RecordSlot = static_cast<uint8_t*>(data) + LowestRecordAreaOffset;
  return EFI_SUCCESS;
}

}  // namespace

BOOLEAN IsListedToken(const char* Name) {
  if (Name == nullptr) return 0;
  for (const char* token : ListedTokens) {
    if (CompareStrings(Name, token) == 0) return 1;
  }
  return 0;
}

BOOLEAN IsListedMeasurementId(uint16_t Id) { return (Id >= 1 && Id <= 10) ? 1 : 0; }

EFI_STATUS TokenToMeasurementId(const char* Name, uint8_t EndFlag, uint16_t* Id) {
  if (Name == nullptr) return EFI_INVALID_PARAMETER;
  uint16_t start = 0x40;
  uint16_t end = 0x41;
  if (CompareStrings(Name, "LoadImage:") == 0) {
    start = 3;
    end = 4;
  } else if (CompareStrings(Name, "SEC") == 0 || CompareStrings(Name, "PEI") == 0) {
    start = 0x50;
    end = 0x51;
  } else if (CompareStrings(Name, "PEIM") == 0) {
    start = 1;
    end = 2;
  }
  *Id = EndFlag != 0 ? end : start;
  return EFI_SUCCESS;
}

void CopyRecordName(char* RecordName, const char* Name, uint8_t* RecordLength) {
  uint32_t count = 0;
  while (Name[count] != '\0' && count < RecordNameMaxCharacters) ++count;
  // Only a name that shares bytes with the record could make the copy fail;
  // the field then keeps what it held.
  IgnoreStatus(CopyStringBounded(RecordName, RecordNameFieldLength, Name, count));
  *RecordLength = static_cast<uint8_t>(*RecordLength + RecordNameFieldLength);
}

EFI_STATUS CopyStringBounded(char* Destination, uint32_t DestinationSize, const char* Source, uint32_t Count) {
  if (Destination == nullptr || Source == nullptr) return EFI_INVALID_PARAMETER;
  if (DestinationSize > StringLimit || Count > StringLimit || DestinationSize == 0) return EFI_INVALID_PARAMETER;
  const uint32_t limit = DestinationSize < Count ? DestinationSize : Count;
  const uint32_t length = StringLengthBounded(Source, limit);
  if (Count >= DestinationSize && length >= DestinationSize) return EFI_BUFFER_TOO_SMALL;
  const uint32_t copyLength = length < Count ? length : Count;
  if (RangesOverlap(Destination, DestinationSize, Source, copyLength + 1)) return EFI_ACCESS_DENIED;
  uint32_t index = 0;
  while (index < copyLength && Source[index] != '\0') {
    Destination[index] = Source[index];
    ++index;
  }
  Destination[index] = '\0';
  return EFI_SUCCESS;
}

uint32_t StringLengthBounded(const char* String, uint32_t Limit) {
  if (String == nullptr || Limit == 0) return 0;
  uint32_t length = 0;
  while (length < Limit && String[length] != '\0') ++length;
  return length;
}

BOOLEAN RangesOverlap(const void* FirstStart, uint32_t FirstSize, const void* SecondStart, uint32_t SecondSize) {
  if (FirstSize == 0 || SecondSize == 0) return 0;
  const uintptr_t first = reinterpret_cast<uintptr_t>(FirstStart);
  const uintptr_t second = reinterpret_cast<uintptr_t>(SecondStart);
  if (first <= second) return (second - first < FirstSize) ? 1 : 0;
  return (first - second < SecondSize) ? 1 : 0;
}

int32_t CompareStrings(const char* First, const char* Second) {
  while (*First != '\0' && *First == *Second) {
    ++First;
    ++Second;
  }
  return static_cast<int32_t>(static_cast<int8_t>(*First)) - static_cast<int32_t>(static_cast<int8_t>(*Second));
}
