/*
 * A TPM user for PEI code that runs after the module, in C, written against
 * tpmpei/formats.h alone: it finds the active TPM through the router HOBs,
 * makes it ready, asks it for its TPMA_STARTUP_CLEAR attributes (starting it
 * first when nobody has), and decodes the performance log. It keeps no
 * state and needs no C library, so it runs freestanding as well as hosted.
 *
 * The HOB list is shared with every module of the boot, so the walk trusts
 * nothing in it:
 * - the walk ends at the end-of-list HOB, at a HOB shorter than its 8-byte
 *   header (nothing after it can be found), and at the end of the list that
 *   the phase hand-off HOB records, when the list opens with one;
 * - a GUID-extension HOB shorter than 24 bytes never matches a name, and a
 *   HOB that runs past the recorded end of the list matches nothing;
 * - a router HOB shorter than its layout (PendingSelectionHob 40 bytes,
 *   ActiveDeviceHob and CandidateDeviceHob 48) is passed over like a HOB of
 *   another name;
 * - log records are read only within their HOB and its UsedBytes.
 */
#ifndef TPM_USER_H_
#define TPM_USER_H_

#include "tpmpei/formats.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The first GUID-extension HOB named Name, at least MinimumLength bytes
 * long, at or after From (NULL: the head of HobList) by the rules above; NULL
 * when there is none. From must be a HOB of the list, or the address just
 * past one (a found HOB plus its HobLength). */
const TPMPEI_HOB_GUID_TYPE* TpmUserFindGuidHob(const void* HobList, const void* From, const TPMPEI_GUID* Name,
                                               uint32_t MinimumLength);

/* The entry of the first well-formed CandidateDeviceHob for DeviceGuid, or
 * NULL. */
const TPMPEI_TPM_DEVICE_ENTRY* TpmUserFindCandidate(const void* HobList, const TPMPEI_GUID* DeviceGuid);

/* The device to use now: the first well-formed ActiveDeviceHob's entry;
 * without one, the candidate the first well-formed PendingSelectionHob
 * names. NULL when neither (among others, while the pending selection holds
 * the zero GUID). */
const TPMPEI_TPM_DEVICE_ENTRY* TpmUserFindActiveDevice(const void* HobList);

/* Sends one command through Device's SubmitCommand and checks the response
 * header: TPMPEI_SUCCESS with *ResponseSize (the header's size field, at
 * least 10 and within what the device delivered) and *ResponseCode set; the
 * device's failure status unchanged; TPMPEI_DEVICE_ERROR for a response that
 * does not hold its own header. */
TPMPEI_STATUS TpmUserSubmit(const TPMPEI_TPM_DEVICE_ENTRY* Device, const uint8_t* Command, uint32_t CommandSize,
                            uint8_t* Response, uint32_t ResponseCapacity, uint32_t* ResponseSize,
                            uint32_t* ResponseCode);

/* What TpmUserQueryTpm found. */
typedef struct {
  TPMPEI_STATUS UseStatus;       /* RequestUse; nothing else was done when it failed */
  TPMPEI_BOOLEAN StartupSent;    /* the TPM was not started (TPM_RC_INITIALIZE): TPM2_Startup(CLEAR) was sent */
  TPMPEI_STATUS StartupStatus;   /* when StartupSent: the exchange's status */
  uint32_t StartupResponseCode;  /* when StartupSent and StartupStatus succeeded */
  TPMPEI_STATUS QueryStatus;     /* the last TPM2_GetCapability exchange */
  uint32_t ResponseCode;         /* its response code, when QueryStatus succeeded */
  TPMPEI_BOOLEAN HaveAttributes; /* a well-formed TPM_PT_STARTUP_CLEAR property came back */
  uint32_t StartupClear;         /* TPMA_STARTUP_CLEAR: bit 0 phEnable, 1 shEnable, 2 ehEnable, 31 orderly */
} TPM_USER_QUERY;

#define TPM_USER_PH_ENABLE 0x1u
#define TPM_USER_SH_ENABLE 0x2u
#define TPM_USER_EH_ENABLE 0x4u

/* RequestUse, then TPM2_GetCapability(TPM_CAP_TPM_PROPERTIES,
 * TPM_PT_STARTUP_CLEAR, 1) through SubmitCommand; when the TPM answers
 * TPM_RC_INITIALIZE, TPM2_Startup(TPM_SU_CLEAR) and the query again. */
void TpmUserQueryTpm(const TPMPEI_TPM_DEVICE_ENTRY* Device, TPM_USER_QUERY* Result);

/* One string-event record of the performance log. */
typedef struct {
  uint16_t MeasurementId;
  uint64_t TimeStamp; /* nanoseconds */
  TPMPEI_GUID Guid;
  char Name[TPMPEI_STRING_EVENT_NAME_SIZE]; /* always NUL-terminated */
} TPM_USER_PERF_RECORD;

/* Decodes the string-event records of every performance-log HOB, in list
 * order, into Records (at most Capacity of them); records of other types are
 * stepped over. Returns the number of string-event records found, which may
 * exceed Capacity. A HOB's records end at its UsedBytes (bounded by the
 * HOB's length), or at the first record whose length is below 4 or runs past
 * that end. */
uint32_t TpmUserReadPerformanceLog(const void* HobList, TPM_USER_PERF_RECORD* Records, uint32_t Capacity);

#ifdef __cplusplus
}
#endif

#endif /* TPM_USER_H_ */
