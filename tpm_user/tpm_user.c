/*
 * A TPM user for later PEI code: the router HOBs, the device record's
 * operations and the performance log, read through tpmpei/formats.h alone. Every HOB
 * field is read byte by byte, little-endian, so no HOB has to be aligned
 * (another module's HOB of odd length misaligns every HOB after it).
 */
#include "tpm_user/tpm_user.h"

#define TPM_RC_SUCCESS 0x000u
#define TPM_RC_INITIALIZE 0x100u
#define TPM_CAP_TPM_PROPERTIES 6u
#define TPM_PT_STARTUP_CLEAR 0x201u

/* TPM2_GetCapability(TPM_CAP_TPM_PROPERTIES, TPM_PT_STARTUP_CLEAR, 1). */
static const uint8_t kGetStartupClear[] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x01, 0x7A, 0x00,
                                           0x00, 0x00, 0x06, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x01};
/* TPM2_Startup(TPM_SU_CLEAR). */
static const uint8_t kStartupClear[] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x44, 0x00, 0x00};
/* tag, size, response code; moreData; capability; count; one (property, value). */
#define GET_CAPABILITY_RESPONSE_SIZE 27u

static uint16_t Read16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

/* Each byte is widened to 32 bits before its shift. Left as int, a top byte of 0x80 or more
   shifted by 24 would overflow the sign bit. */
static uint32_t Read32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static uint64_t Read64(const uint8_t* p) { return (uint64_t)Read32(p) | ((uint64_t)Read32(p + 4) << 32); }

/* TPM commands and responses are big-endian, unlike the HOB fields, so response bytes must come
   through here and not through Read32: 00 00 00 1B gives 27. */
static uint32_t ReadBigEndian32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

/* Compares byte by byte, so the GUID inside a HOB may lie at any address; the callers' length
   checks must already cover all its bytes. */
static int SameGuid(const uint8_t* bytes, const TPMPEI_GUID* guid) {
  const uint8_t* other = (const uint8_t*)guid;
  uint32_t i;
  for (i = 0; i < sizeof(TPMPEI_GUID); ++i) {
    if (bytes[i] != other[i]) return 0;
  }
  return 1;
}

static int IsZeroGuid(const uint8_t* bytes) {
  uint32_t i;
  for (i = 0; i < sizeof(TPMPEI_GUID); ++i) {
    if (bytes[i] != 0) return 0;
  }
  return 1;
}

static uint16_t HobType(const uint8_t* hob) {
  return Read16(hob + TPMPEI_OFFSETOF(TPMPEI_HOB_GENERIC_HEADER, HobType));
}

static uint16_t HobLength(const uint8_t* hob) {
  return Read16(hob + TPMPEI_OFFSETOF(TPMPEI_HOB_GENERIC_HEADER, HobLength));
}

/* The address of the end-of-list HOB as the phase hand-off HOB records it,
 * when the list opens with one that holds an address past itself; else 0,
 * and only the end-of-list HOB and short HOBs end the walk. */
static uintptr_t RecordedListEnd(const uint8_t* list) {
  uint64_t end;
  /* The length test comes before the read of EfiEndOfHobList, so a hand-off HOB too short to hold
     that field is not read past its own length. */
  if (HobType(list) != TPMPEI_HOB_TYPE_HANDOFF || HobLength(list) < sizeof(TPMPEI_HOB_HANDOFF_INFO_TABLE)) return 0;
  end = Read64(list + TPMPEI_OFFSETOF(TPMPEI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList));
  /* The first test matters where pointers are narrower than 64 bits: a larger value would be cut
     by the cast below into some unrelated address. */
  if (end > UINTPTR_MAX || end < (uintptr_t)list + sizeof(TPMPEI_HOB_HANDOFF_INFO_TABLE)) return 0;
  return (uintptr_t)end;
}

const TPMPEI_HOB_GUID_TYPE* TpmUserFindGuidHob(const void* HobList, const void* From, const TPMPEI_GUID* Name,
                                               uint32_t MinimumLength) {
  const uint8_t* list = (const uint8_t*)HobList;
  const uintptr_t end = RecordedListEnd(list);
  /* Raises a small MinimumLength to the data offset, so even a caller passing 0 gets a HOB whose
     Name field lies wholly within its length. */
  const uint32_t needed = MinimumLength > TPMPEI_GUID_HOB_DATA_OFFSET ? MinimumLength : TPMPEI_GUID_HOB_DATA_OFFSET;
  const uint8_t* hob = From != 0 ? (const uint8_t*)From : list;
  for (;;) {
    const uintptr_t at = (uintptr_t)hob;
    uint16_t length;
    /* Checked before the header is touched, since After() may hand in an address equal to the
       recorded end. It also keeps end - at below from wrapping. */
    if (end != 0 && at >= end) return 0;
    length = HobLength(hob);
    /* A length of 0 would leave hob where it is and loop forever; refusing anything below the
       header size guarantees that each step moves forward. */
    if (HobType(hob) == TPMPEI_HOB_TYPE_END_OF_HOB_LIST || length < sizeof(TPMPEI_HOB_GENERIC_HEADER)) return 0;
    /* The order counts: the type and length tests must pass before SameGuid reads the Name bytes.
       A HOB that fails here is stepped over, not treated as the end. */
    if (HobType(hob) == TPMPEI_HOB_TYPE_GUID_EXTENSION && length >= needed && (end == 0 || end - at >= length) &&
        SameGuid(hob + TPMPEI_OFFSETOF(TPMPEI_HOB_GUID_TYPE, Name), Name)) {
      return (const TPMPEI_HOB_GUID_TYPE*)(const void*)hob;
    }
    /* Without a recorded end nothing else bounds the address, so a step that would wrap past the
       top of memory ends the walk. */
    if (UINTPTR_MAX - at < length) return 0;
    hob += length;
  }
}

/* Copies Size bytes, one at a time: a device record in a HOB may lie at any
 * byte address, so not even its function pointers are read through a typed
 * pointer. */
static void CopyOut(void* To, const void* From, uint32_t Size) {
  uint8_t* to = (uint8_t*)To;
  const uint8_t* from = (const uint8_t*)From;
  uint32_t i;
  for (i = 0; i < Size; ++i) to[i] = from[i];
}

/* Device usually points straight into a HOB and may be misaligned. Fetch its function pointers
   through this helper or RequestUseOf, not as Device->SubmitCommand. */
static TPMPEI_SUBMIT_COMMAND SubmitOf(const TPMPEI_TPM_DEVICE_ENTRY* Device) {
  TPMPEI_SUBMIT_COMMAND submit;
  CopyOut(&submit, (const uint8_t*)Device + TPMPEI_OFFSETOF(TPMPEI_TPM_DEVICE_ENTRY, SubmitCommand), sizeof(submit));
  return submit;
}

static TPMPEI_REQUEST_USE RequestUseOf(const TPMPEI_TPM_DEVICE_ENTRY* Device) {
  TPMPEI_REQUEST_USE request_use;
  CopyOut(&request_use, (const uint8_t*)Device + TPMPEI_OFFSETOF(TPMPEI_TPM_DEVICE_ENTRY, RequestUse),
          sizeof(request_use));
  return request_use;
}

/* The result may be the recorded end of the list, so it is only fit to be passed as From, where
   the walk checks it before reading. */
static const uint8_t* After(const TPMPEI_HOB_GUID_TYPE* hob) {
  const uint8_t* bytes = (const uint8_t*)hob;
  return bytes + HobLength(bytes);
}

static const uint8_t* DataOf(const TPMPEI_HOB_GUID_TYPE* hob) {
  return (const uint8_t*)hob + TPMPEI_GUID_HOB_DATA_OFFSET;
}

/* Walks all candidate HOBs, resuming after each one whose GUID differs. The minimum length passed
   to the search ensures that the whole entry lies inside the HOB. The returned pointer aims into
   the list itself, so it is valid only as long as the list stays in place. */
const TPMPEI_TPM_DEVICE_ENTRY* TpmUserFindCandidate(const void* HobList, const TPMPEI_GUID* DeviceGuid) {
  static const TPMPEI_GUID kCandidate = TPMPEI_CANDIDATE_DEVICE_HOB_GUID;
  const TPMPEI_HOB_GUID_TYPE* hob;
  for (hob = TpmUserFindGuidHob(HobList, 0, &kCandidate, TPMPEI_DEVICE_HOB_LENGTH); hob != 0;
       hob = TpmUserFindGuidHob(HobList, After(hob), &kCandidate, TPMPEI_DEVICE_HOB_LENGTH)) {
    const uint8_t* entry = DataOf(hob);
    if (SameGuid(entry + TPMPEI_OFFSETOF(TPMPEI_TPM_DEVICE_ENTRY, DeviceGuid), DeviceGuid)) {
      return (const TPMPEI_TPM_DEVICE_ENTRY*)(const void*)entry;
    }
  }
  return 0;
}

/* An active device HOB wins and the pending selection is then not looked at. Only the first
   pending HOB counts: if it holds zero or names a device without a candidate HOB, the result is
   null and later pending HOBs are not tried. */
const TPMPEI_TPM_DEVICE_ENTRY* TpmUserFindActiveDevice(const void* HobList) {
  static const TPMPEI_GUID kActive = TPMPEI_ACTIVE_DEVICE_HOB_GUID;
  static const TPMPEI_GUID kPending = TPMPEI_PENDING_SELECTION_HOB_GUID;
  const TPMPEI_HOB_GUID_TYPE* hob = TpmUserFindGuidHob(HobList, 0, &kActive, TPMPEI_DEVICE_HOB_LENGTH);
  const uint8_t* selection;
  if (hob != 0) return (const TPMPEI_TPM_DEVICE_ENTRY*)(const void*)DataOf(hob);
  hob = TpmUserFindGuidHob(HobList, 0, &kPending, TPMPEI_PENDING_SELECTION_HOB_LENGTH);
  if (hob == 0) return 0;
  selection = DataOf(hob);
  /* The zero GUID selects nothing, even should some HOB name a device so. */
  if (IsZeroGuid(selection)) return 0;
  return TpmUserFindCandidate(HobList, (const TPMPEI_GUID*)(const void*)selection);
}

TPMPEI_STATUS TpmUserSubmit(const TPMPEI_TPM_DEVICE_ENTRY* Device, const uint8_t* Command, uint32_t CommandSize,
                            uint8_t* Response, uint32_t ResponseCapacity, uint32_t* ResponseSize,
                            uint32_t* ResponseCode) {
  uint32_t delivered = ResponseCapacity;
  uint32_t size;
  /* delivered goes in as the buffer's capacity and comes back as the number of bytes the device
     wrote. */
  const TPMPEI_STATUS status = SubmitOf(Device)(CommandSize, Command, &delivered, Response);
  if (TPMPEI_ERROR(status)) return status;
  /* A device may deliver more than the response (the CRB-only TPM rounds up
   * to whole words): the header's size counts. */
  if (delivered < TPMPEI_RESPONSE_HEADER_SIZE || delivered > ResponseCapacity) return TPMPEI_DEVICE_ERROR;
  /* The header is a 2-byte tag, the size at offset 2 and the response code at offset 6, 10 bytes
     in all. A 27-byte response delivered as 28 bytes passes with size 27; a header claiming 29
     would be refused. The outputs are written only after both checks. */
  size = ReadBigEndian32(Response + 2);
  if (size < TPMPEI_RESPONSE_HEADER_SIZE || size > delivered) return TPMPEI_DEVICE_ERROR;
  *ResponseSize = size;
  *ResponseCode = ReadBigEndian32(Response + 6);
  return TPMPEI_SUCCESS;
}

static void QueryStartupClear(const TPMPEI_TPM_DEVICE_ENTRY* Device, TPM_USER_QUERY* Result) {
  uint8_t response[64];
  uint32_t size = 0;
  /* Cleared on entry because this runs a second time after a startup; each early return then
     leaves the attributes marked absent. */
  Result->HaveAttributes = 0;
  Result->QueryStatus = TpmUserSubmit(Device, kGetStartupClear, sizeof(kGetStartupClear), response, sizeof(response),
                                      &size, &Result->ResponseCode);
  if (TPMPEI_ERROR(Result->QueryStatus) || Result->ResponseCode != TPM_RC_SUCCESS) return;
  /* After the 10-byte header come moreData at 10, capability at 11, count at 15, property at 19
     and value at 23, which ends at 27. The size test comes first, so none of these reads touches
     bytes the response did not fill. */
  if (size < GET_CAPABILITY_RESPONSE_SIZE || ReadBigEndian32(response + 11) != TPM_CAP_TPM_PROPERTIES ||
      ReadBigEndian32(response + 15) != 1 || ReadBigEndian32(response + 19) != TPM_PT_STARTUP_CLEAR) {
    return;
  }
  Result->StartupClear = ReadBigEndian32(response + 23);
  Result->HaveAttributes = 1;
}

void TpmUserQueryTpm(const TPMPEI_TPM_DEVICE_ENTRY* Device, TPM_USER_QUERY* Result) {
  uint8_t response[16];
  uint32_t size = 0;
  Result->StartupSent = 0;
  Result->StartupStatus = TPMPEI_SUCCESS;
  Result->StartupResponseCode = 0;
  /* Preset to a failure, so that when RequestUse fails the caller does not take the query for a
     successful one. */
  Result->QueryStatus = TPMPEI_NOT_FOUND;
  Result->ResponseCode = 0;
  Result->HaveAttributes = 0;
  Result->StartupClear = 0;
  Result->UseStatus = RequestUseOf(Device)();
  if (TPMPEI_ERROR(Result->UseStatus)) return;
  QueryStartupClear(Device, Result);
  /* Any other response code is final and stays in Result; only TPM_RC_INITIALIZE leads to a
     startup. */
  if (TPMPEI_ERROR(Result->QueryStatus) || Result->ResponseCode != TPM_RC_INITIALIZE) return;
  /* Nobody started the TPM: start it, as the first user after a boot
   * without a lockdown must. */
  Result->StartupSent = 1;
  Result->StartupStatus = TpmUserSubmit(Device, kStartupClear, sizeof(kStartupClear), response, sizeof(response), &size,
                                        &Result->StartupResponseCode);
  /* Only a failed exchange stops here, leaving the first query's results in place. A response code
     other than success is just recorded, and the second query still runs and overwrites
     QueryStatus and ResponseCode. */
  if (TPMPEI_ERROR(Result->StartupStatus)) return;
  QueryStartupClear(Device, Result);
}

/* length must be at least the offset of Name, which the caller checks; a smaller one would make
   room wrap to a huge value. */
static void DecodeRecord(const uint8_t* record, uint32_t length, TPM_USER_PERF_RECORD* out) {
  const uint8_t* name = record + TPMPEI_OFFSETOF(TPMPEI_STRING_EVENT_RECORD, Name);
  uint32_t room = length - TPMPEI_OFFSETOF(TPMPEI_STRING_EVENT_RECORD, Name);
  uint8_t* guid = (uint8_t*)&out->Guid;
  uint32_t i;
  out->MeasurementId = Read16(record + TPMPEI_OFFSETOF(TPMPEI_STRING_EVENT_RECORD, MeasurementId));
  out->TimeStamp = Read64(record + TPMPEI_OFFSETOF(TPMPEI_STRING_EVENT_RECORD, TimeStamp));
  for (i = 0; i < sizeof(TPMPEI_GUID); ++i) guid[i] = record[TPMPEI_OFFSETOF(TPMPEI_STRING_EVENT_RECORD, Guid) + i];
  /* Keeps one byte back for the terminator: a longer name is cut, and the last loop then zeroes
     everything after the copied characters. */
  if (room > TPMPEI_STRING_EVENT_NAME_SIZE - 1) room = TPMPEI_STRING_EVENT_NAME_SIZE - 1;
  for (i = 0; i < room && name[i] != 0; ++i) out->Name[i] = (char)name[i];
  for (; i < TPMPEI_STRING_EVENT_NAME_SIZE; ++i) out->Name[i] = 0;
}

uint32_t TpmUserReadPerformanceLog(const void* HobList, TPM_USER_PERF_RECORD* Records, uint32_t Capacity) {
  static const TPMPEI_GUID kLog = TPMPEI_PERFORMANCE_LOG_HOB_GUID;
  /* Measured from the start of the HOB, not from its data. Using it as the minimum length also
     keeps the subtraction for room below from going negative. */
  const uint32_t header_end = TPMPEI_OFFSETOF(TPMPEI_PERFORMANCE_LOG_HOB, Records);
  const uint32_t fixed_part = TPMPEI_OFFSETOF(TPMPEI_STRING_EVENT_RECORD, Name);
  const TPMPEI_HOB_GUID_TYPE* hob;
  uint32_t count = 0;
  for (hob = TpmUserFindGuidHob(HobList, 0, &kLog, header_end); hob != 0;
       hob = TpmUserFindGuidHob(HobList, After(hob), &kLog, header_end)) {
    const uint8_t* log = DataOf(hob);
    const uint8_t* records = (const uint8_t*)hob + header_end;
    const uint32_t room = HobLength((const uint8_t*)hob) - header_end;
    uint32_t used = Read32(log + TPMPEI_OFFSETOF(TPMPEI_LOG_HEADER, UsedBytes));
    uint32_t at = 0;
    if (used > room) used = room;
    /* Each record starts with the FPDT header: type, length, revision. */
    while (used - at >= 4) {
      const uint8_t* record = records + at;
      const uint32_t length = record[TPMPEI_OFFSETOF(TPMPEI_STRING_EVENT_RECORD, RecordLength)];
      /* A zero length would never advance. The break leaves only this HOB; the outer loop goes on
         with the next log HOB. Since length never exceeds used - at, at stays within used. */
      if (length < 4 || length > used - at) break;
      if (Read16(record) == TPMPEI_STRING_EVENT_RECORD_TYPE && length >= fixed_part) {
        /* Counting goes on once Records is full, so a caller can pass a Capacity of 0 to learn the
           number needed; Records is not touched then. */
        if (count < Capacity) DecodeRecord(record, length, &Records[count]);
        ++count;
      }
      at += length;
    }
  }
  return count;
}
