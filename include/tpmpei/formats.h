/*
 * tpmpei/formats.h: what the TPM 2.0 PEI module publishes to the rest of the
 * firmware, exactly as it lies in memory.
 *
 * - the router HOBs, through which any later code finds the active TPM's
 *   device record and calls its two operations;
 * - the LocalityStateHob that the platform provides for the CRB-only TPM;
 * - the performance-log HOBs and their string-event records;
 * - the PCD tokens the module reads and writes, and the GUIDs it answers to.
 *
 * PEI phase only; look the device up anew for each use. The device
 * operations are the module's code in flash, and every call finds the PEI
 * services through the IDT, reads PCD tokens and walks the HOB list: they
 * work only while a PEI foundation is live, not in a later phase. The HOBs
 * are overwritten in place, and the whole list may move when the foundation
 * moves it from temporary RAM to permanent memory: keep no pointer into it
 * from one use to the next.
 *
 * One self-contained header for C99 and C++ (it needs <stdint.h> alone), for
 * IA-32 code: every pointer in these formats is 32 bits wide and every
 * operation follows the PI calling convention for IA-32 (cdecl: arguments
 * pushed right to left, the caller pops them, the status returned in EAX;
 * EBX, ESI, EDI and EBP preserved). Names carry the prefix TPMPEI_ so that
 * the header sits beside a firmware tree's own EFI_GUID, EFI_STATUS and HOB
 * definitions without a clash; the layouts are those of the PI HOB format.
 *
 * Every size and offset is pinned below, so a compiler that would lay a
 * structure out differently fails on this header instead of misreading a
 * HOB. All multi-byte fields are little-endian; TPM 2.0 command and response
 * blocks are big-endian.
 */
#ifndef TPMPEI_FORMATS_H_
#define TPMPEI_FORMATS_H_

#include <stdint.h>

#if !defined(__i386__) && !defined(_M_IX86)
#error "tpmpei/formats.h describes IA-32 formats: compile this code for IA-32 (e.g. -m32)"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Compile-time checks, valid in C99, C11 and C++. */

#if defined(__cplusplus) && __cplusplus >= 201103L
#define TPMPEI_STATIC_ASSERT(condition, name) static_assert(condition, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define TPMPEI_STATIC_ASSERT(condition, name) _Static_assert(condition, #name)
#else
/* C99: an array type of negative size is an error. */
#define TPMPEI_STATIC_ASSERT(condition, name) typedef char tpmpei_static_assert_##name[(condition) ? 1 : -1]
#endif

#if defined(__GNUC__) || defined(__clang__)
#define TPMPEI_OFFSETOF(type, field) __builtin_offsetof(type, field)
#else
#include <stddef.h>
#define TPMPEI_OFFSETOF(type, field) offsetof(type, field)
#endif

/* The PI calling convention for IA-32. */
#if defined(_MSC_VER)
#define TPMPEI_EFIAPI __cdecl
#elif defined(__GNUC__) || defined(__clang__)
#define TPMPEI_EFIAPI __attribute__((cdecl))
#else
#define TPMPEI_EFIAPI
#endif

TPMPEI_STATIC_ASSERT(sizeof(void*) == 4, pointers_are_32_bits);

/* ------------------------------------------------------------------------
 * Basic types */

typedef uint32_t TPMPEI_STATUS; /* EFI_STATUS: UINTN on IA-32 */
typedef uint8_t TPMPEI_BOOLEAN; /* 1 true, 0 false */

/* A status has failed exactly when its top bit is set. */
#define TPMPEI_ERROR(status) (((status)&0x80000000u) != 0)

/* The statuses the module's operations return. */
#define TPMPEI_SUCCESS 0x00000000u
#define TPMPEI_INVALID_PARAMETER 0x80000002u
#define TPMPEI_UNSUPPORTED 0x80000003u
#define TPMPEI_BUFFER_TOO_SMALL 0x80000005u
#define TPMPEI_DEVICE_ERROR 0x80000007u
#define TPMPEI_OUT_OF_RESOURCES 0x80000009u
#define TPMPEI_NOT_FOUND 0x8000000Eu
#define TPMPEI_ACCESS_DENIED 0x8000000Fu
#define TPMPEI_TIMEOUT 0x80000012u

/* EFI_GUID: a 32-bit and two 16-bit little-endian fields, then 8 bytes. */
typedef struct {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} TPMPEI_GUID;
TPMPEI_STATIC_ASSERT(sizeof(TPMPEI_GUID) == 16, guid_size);
TPMPEI_STATIC_ASSERT(TPMPEI_OFFSETOF(TPMPEI_GUID, Data2) == 4, guid_data2);
TPMPEI_STATIC_ASSERT(TPMPEI_OFFSETOF(TPMPEI_GUID, Data3) == 6, guid_data3);
TPMPEI_STATIC_ASSERT(TPMPEI_OFFSETOF(TPMPEI_GUID, Data4) == 8, guid_data4);

/* ------------------------------------------------------------------------
 * GUIDs, as initialisers: TPMPEI_GUID guid = TPMPEI_DISCRETE_TPM_GUID; */

/* clang-format off */

/* The PCD service PPI (token-number access), {06E81C58-4AD7-44BC-8390-F10265F72480}.
 * The module's entry point reads PCD tokens through it. */
#define TPMPEI_PCD_SERVICE_GUID {0x06E81C58, 0x4AD7, 0x44BC, {0x83, 0x90, 0xF1, 0x02, 0x65, 0xF7, 0x24, 0x80}}

/* The lockdown trigger PPI, {18DF1DFE-6321-4722-A3E1-A946711D55CE}: its
 * installation (not its interface) runs the lockdown. */
#define TPMPEI_LOCKDOWN_TRIGGER_GUID {0x18DF1DFE, 0x6321, 0x4722, {0xA3, 0xE1, 0xA9, 0x46, 0x71, 0x1D, 0x55, 0xCE}}

/* Device instances (TpmDeviceEntry.DeviceGuid, and the values of the
 * TpmDeviceSelection token):
 * DiscreteTpmGuid {286BF25A-C2C3-408C-B3B4-25E6758B7317}, the TPM behind the
 *   TCG register block at 0xFED40000 over TIS FIFO, PTP FIFO or PTP CRB;
 * CrbOnlyTpmGuid {93D66F66-55DA-4F03-9B5F-32CF9E543B3A}, the TPM reached
 *   through the PTP CRB interface alone. */
#define TPMPEI_DISCRETE_TPM_GUID {0x286BF25A, 0xC2C3, 0x408C, {0xB3, 0xB4, 0x25, 0xE6, 0x75, 0x8B, 0x73, 0x17}}
#define TPMPEI_CRB_ONLY_TPM_GUID {0x93D66F66, 0x55DA, 0x4F03, {0x9B, 0x5F, 0x32, 0xCF, 0x9E, 0x54, 0x3B, 0x3A}}

/* Router HOBs:
 * ActiveDeviceHob {349CF818-C0BA-4C43-929A-C8A1B1B3D255}
 * CandidateDeviceHob {F53EF09B-ADA4-414D-B3A8-F37017F53062}
 * PendingSelectionHob {044097DE-61C8-4096-95EF-ABF8519CE09F} */
#define TPMPEI_ACTIVE_DEVICE_HOB_GUID {0x349CF818, 0xC0BA, 0x4C43, {0x92, 0x9A, 0xC8, 0xA1, 0xB1, 0xB3, 0xD2, 0x55}}
#define TPMPEI_CANDIDATE_DEVICE_HOB_GUID {0xF53EF09B, 0xADA4, 0x414D, {0xB3, 0xA8, 0xF3, 0x70, 0x17, 0xF5, 0x30, 0x62}}
#define TPMPEI_PENDING_SELECTION_HOB_GUID {0x044097DE, 0x61C8, 0x4096, {0x95, 0xEF, 0xAB, 0xF8, 0x51, 0x9C, 0xE0, 0x9F}}

/* LocalityStateHob {1E94F097-5ACD-4089-B2E3-B9A5C879A70C} */
#define TPMPEI_LOCALITY_STATE_HOB_GUID {0x1E94F097, 0x5ACD, 0x4089, {0xB2, 0xE3, 0xB9, 0xA5, 0xC8, 0x79, 0xA7, 0x0C}}

/* PerformanceLogHob {3B387BFD-7ABC-4CF2-A0CA-B6A16C1B1B25} */
#define TPMPEI_PERFORMANCE_LOG_HOB_GUID {0x3B387BFD, 0x7ABC, 0x4CF2, {0xA0, 0xCA, 0xB6, 0xA1, 0x6C, 0x1B, 0x1B, 0x25}}

/* ModuleGuid {A15EE4CD-C21C-44D2-9547-2F49869FB9D3}: the Guid of every
 * performance record the module writes. */
#define TPMPEI_MODULE_GUID {0xA15EE4CD, 0xC21C, 0x44D2, {0x95, 0x47, 0x2F, 0x49, 0x86, 0x9F, 0xB9, 0xD3}}
/* clang-format on */

/* ------------------------------------------------------------------------
 * PCD tokens, by token number (the platform's PCD database defines them). */

/* UINT8, written by the module: the discrete TPM's interface type. */
#define TPMPEI_PCD_INTERFACE_TYPE_CACHE 3u
#define TPMPEI_INTERFACE_TIS 0u        /* TIS FIFO */
#define TPMPEI_INTERFACE_FIFO 1u       /* PTP FIFO */
#define TPMPEI_INTERFACE_CRB 2u        /* PTP CRB */
#define TPMPEI_INTERFACE_ABSENT 3u     /* nothing answers at 0xFED40000 */
#define TPMPEI_PCD_NOT_YET_KNOWN 0xFFu /* tokens 3 and 25: not yet detected */

/* UINT8, written by the module: the discrete CRB TPM's idle-bypass
 * capability, 0 or 1 (0xFF: not yet read). */
#define TPMPEI_PCD_IDLE_BYPASS_CACHE 25u

/* BOOLEAN, read by the lockdown: the platform's discrete TPM is enabled. */
#define TPMPEI_PCD_DISCRETE_TPM_ENABLED 35u

/* BOOLEAN, read by the lockdown: the platform's CRB-only TPM is enabled
 * (exactly 1; it wins over token 35). */
#define TPMPEI_PCD_CRB_ONLY_TPM_ENABLED 48u

/* Pointer to a TPMPEI_GUID: the device instance the platform selected; the
 * all-zero GUID selects none. */
#define TPMPEI_PCD_TPM_DEVICE_SELECTION 208u

/* Boot mode of an S3 resume, as the PEI foundation reports it. */
#define TPMPEI_BOOT_ON_S3_RESUME 0x11u

/* ------------------------------------------------------------------------
 * HOBs (PI hand-off blocks) */

#define TPMPEI_HOB_TYPE_HANDOFF 0x0001u
#define TPMPEI_HOB_TYPE_GUID_EXTENSION 0x0004u
#define TPMPEI_HOB_TYPE_END_OF_HOB_LIST 0xFFFFu

typedef struct {
  uint16_t HobType;
  uint16_t HobLength; /* total length, header included; the next HOB follows */
  uint32_t Reserved;
} TPMPEI_HOB_GENERIC_HEADER;
TPMPEI_STATIC_ASSERT(sizeof(TPMPEI_HOB_GENERIC_HEADER) == 8, hob_header_size);
TPMPEI_STATIC_ASSERT(TPMPEI_OFFSETOF(TPMPEI_HOB_GENERIC_HEADER, HobLength) == 2, hob_length);

/* A GUID-extension HOB; its data area begins at byte 24. */
typedef struct {
  TPMPEI_HOB_GENERIC_HEADER Header;
  TPMPEI_GUID Name;
} TPMPEI_HOB_GUID_TYPE;
#define TPMPEI_GUID_HOB_DATA_OFFSET 24u
TPMPEI_STATIC_ASSERT(sizeof(TPMPEI_HOB_GUID_TYPE) == TPMPEI_GUID_HOB_DATA_OFFSET, guid_hob_size);
TPMPEI_STATIC_ASSERT(TPMPEI_OFFSETOF(TPMPEI_HOB_GUID_TYPE, Name) == 8, guid_hob_name);

/* The phase hand-off information table that opens the HOB list. */
typedef struct {
  TPMPEI_HOB_GENERIC_HEADER Header;
  uint32_t Version;
  uint32_t BootMode;
  uint64_t EfiMemoryTop;
  uint64_t EfiMemoryBottom;
  uint64_t EfiFreeMemoryTop;
  uint64_t EfiFreeMemoryBottom;
  uint64_t EfiEndOfHobList; /* address of the end-of-list HOB */
} TPMPEI_HOB_HANDOFF_INFO_TABLE;
TPMPEI_STATIC_ASSERT(sizeof(TPMPEI_HOB_HANDOFF_INFO_TABLE) == 56, handoff_hob_size);
TPMPEI_STATIC_ASSERT(TPMPEI_OFFSETOF(TPMPEI_HOB_HANDOFF_INFO_TABLE, BootMode) == 12, handoff_boot_mode);
TPMPEI_STATIC_ASSERT(TPMPEI_OFFSETOF(TPMPEI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48, handoff_end_of_list);

/* ------------------------------------------------------------------------
 * TPM 2.0 blocks through SubmitCommand (big-endian) */

/* The longest command: the CRB data buffer. The CRB devices refuse a longer
 * one with TPMPEI_INVALID_PARAMETER before touching the TPM; over FIFO it is
 * sent, and the TPM decides whether it takes it. No device delivers a
 * response longer than this either. */
#define TPMPEI_MAX_COMMAND_SIZE 3968u
#define TPMPEI_MAX_RESPONSE_SIZE 3968u
/* The response header: tag (2 bytes), the whole response's size (4),
 * response code (4). Every response buffer must hold it. */
#define TPMPEI_RESPONSE_HEADER_SIZE 10u
/* The tag of a response to a command the TPM did not take as a TPM 2.0
 * command: refused by the discrete TPM with TPMPEI_UNSUPPORTED, by the
 * CRB-only TPM with TPMPEI_DEVICE_ERROR. */
#define TPMPEI_TPM_ST_RSP_COMMAND 0x00C4u

/* ------------------------------------------------------------------------
 * The device record and its operations */

/* SubmitCommand: sends one TPM 2.0 command block of InputSize bytes and
 * receives the response into OutputBlock. *OutputSize holds the buffer's
 * capacity on entry; OutputBlock must hold at least the
 * TPMPEI_RESPONSE_HEADER_SIZE header whatever the capacity says. On
 * TPMPEI_SUCCESS a well-formed response arrived: take its length from the
 * header's size field, not from *OutputSize, which the CRB-only TPM rounds
 * up to a multiple of 4 (the whole words it copied) when that still fits
 * the capacity. The TPM's response code is not judged. Failures:
 * TPMPEI_INVALID_PARAMETER (arguments refused, nothing sent);
 * TPMPEI_BUFFER_TOO_SMALL: the response does not fit the capacity (or, on
 * the CRB-only TPM, the data buffer) and *OutputSize holds its size, or, on
 * a FIFO TPM, the TPM did not take the whole command (a retry with a larger
 * response buffer fails again); TPMPEI_DEVICE_ERROR (the TPM failed, timed
 * out or sent a malformed response); TPMPEI_UNSUPPORTED (the discrete TPM
 * answered with tag TPMPEI_TPM_ST_RSP_COMMAND); TPMPEI_NOT_FOUND (the
 * discrete TPM's interface type, PCD token 3, is not known). */
typedef TPMPEI_STATUS(TPMPEI_EFIAPI* TPMPEI_SUBMIT_COMMAND)(uint32_t InputSize, const uint8_t* InputBlock,
                                                            uint32_t* OutputSize, uint8_t* OutputBlock);

/* RequestUse: makes the TPM ready to accept commands (the discrete TPM:
 * locality 0 requested and granted, TPMPEI_TIMEOUT or TPMPEI_NOT_FOUND
 * otherwise; the CRB-only TPM: its presence test, TPMPEI_DEVICE_ERROR when
 * absent). Call it before the first command. */
typedef TPMPEI_STATUS(TPMPEI_EFIAPI* TPMPEI_REQUEST_USE)(void);

/* TpmDeviceEntry: one record per device instance, stored by copy in the
 * router HOBs. */
typedef struct {
  TPMPEI_GUID DeviceGuid;
  TPMPEI_SUBMIT_COMMAND SubmitCommand;
  TPMPEI_REQUEST_USE RequestUse;
} TPMPEI_TPM_DEVICE_ENTRY;
TPMPEI_STATIC_ASSERT(sizeof(TPMPEI_TPM_DEVICE_ENTRY) == 24, device_entry_size);
TPMPEI_STATIC_ASSERT(TPMPEI_OFFSETOF(TPMPEI_TPM_DEVICE_ENTRY, DeviceGuid) == 0, device_entry_guid);
TPMPEI_STATIC_ASSERT(TPMPEI_OFFSETOF(TPMPEI_TPM_DEVICE_ENTRY, SubmitCommand) == 16, device_entry_submit);
TPMPEI_STATIC_ASSERT(TPMPEI_OFFSETOF(TPMPEI_TPM_DEVICE_ENTRY, RequestUse) == 20, device_entry_request_use);

/* ------------------------------------------------------------------------
 * Router HOBs. The device to use now is the first well-formed
 * ActiveDeviceHob's entry; without one, the entry of the first well-formed
 * CandidateDeviceHob whose DeviceGuid the first well-formed
 * PendingSelectionHob names (the zero GUID names none). A router HOB shorter
 * than its layout below is not well-formed and is passed over like a HOB of
 * another name. The HOBs are never removed, only overwritten in place, and
 * are looked up anew for every command. */

/* ActiveDeviceHob (at most one is created) and CandidateDeviceHob (one per
 * device registered while none is selected, in order of registration). */
typedef struct {
  TPMPEI_HOB_GUID_TYPE Header;
  TPMPEI_TPM_DEVICE_ENTRY Entry;
} TPMPEI_DEVICE_HOB;
#define TPMPEI_DEVICE_HOB_LENGTH 48u
TPMPEI_STATIC_ASSERT(sizeof(TPMPEI_DEVICE_HOB) == TPMPEI_DEVICE_HOB_LENGTH, device_hob_size);
TPMPEI_STATIC_ASSERT(TPMPEI_OFFSETOF(TPMPEI_DEVICE_HOB, Entry) == TPMPEI_GUID_HOB_DATA_OFFSET, device_hob_entry);

/* PendingSelectionHob (at most one is created): the DeviceGuid of the
 * candidate that acts as the active device while no ActiveDeviceHob exists.
 * The lockdown sets it only while it runs and writes the zero GUID back. */
typedef struct {
  TPMPEI_HOB_GUID_TYPE Header;
  TPMPEI_GUID Selection;
} TPMPEI_PENDING_SELECTION_HOB;
#define TPMPEI_PENDING_SELECTION_HOB_LENGTH 40u
TPMPEI_STATIC_ASSERT(sizeof(TPMPEI_PENDING_SELECTION_HOB) == TPMPEI_PENDING_SELECTION_HOB_LENGTH,
                     pending_selection_hob_size);
TPMPEI_STATIC_ASSERT(TPMPEI_OFFSETOF(TPMPEI_PENDING_SELECTION_HOB, Selection) == TPMPEI_GUID_HOB_DATA_OFFSET,
                     pending_selection_hob_selection);

/* ------------------------------------------------------------------------
 * LocalityStateHob: provided by the platform, never created by the module,
 * which uses the first one in the list (none, when that one is shorter than
 * this layout) and touches nothing after its first data word. 0: no
 * locality state recorded yet; the CRB-only TPM then records the
 * TPM_LOC_STATE value it reads at the start of a command (only that read:
 * never one its waits make), while it is not 0, and every later command
 * starts from the recorded value. Once that value shows locality 0
 * granted, no locality register is touched again. */
typedef struct {
  TPMPEI_HOB_GUID_TYPE Header;
  uint32_t RecordedLocalityState;
} TPMPEI_LOCALITY_STATE_HOB;
#define TPMPEI_LOCALITY_STATE_HOB_MIN_LENGTH 28u
TPMPEI_STATIC_ASSERT(sizeof(TPMPEI_LOCALITY_STATE_HOB) == TPMPEI_LOCALITY_STATE_HOB_MIN_LENGTH,
                     locality_state_hob_size);
TPMPEI_STATIC_ASSERT(TPMPEI_OFFSETOF(TPMPEI_LOCALITY_STATE_HOB, RecordedLocalityState) == 24, locality_state_hob_state);

/* The bits of a TPM_LOC_STATE value, as recorded there. */
#define TPMPEI_LOC_STATE_ESTABLISHED 0x01u     /* bit 0: tpmEstablished */
#define TPMPEI_LOC_STATE_ASSIGNED 0x02u        /* bit 1: a locality is assigned */
#define TPMPEI_LOC_STATE_ACTIVE_LOCALITY 0x1Cu /* bits 4..2: the active locality */
#define TPMPEI_LOC_STATE_VALID 0x80u           /* bit 7: the register's other bits are valid */
/* Locality 0 granted, as the CRB-only TPM tests it: valid, assigned, and
 * the active locality 0. */
#define TPMPEI_LOC_STATE_LOCALITY0_GRANTED(value)                       \
  ((((value) & (TPMPEI_LOC_STATE_VALID | TPMPEI_LOC_STATE_ASSIGNED)) == \
    (TPMPEI_LOC_STATE_VALID | TPMPEI_LOC_STATE_ASSIGNED)) &&            \
   (((value)&TPMPEI_LOC_STATE_ACTIVE_LOCALITY) == 0u))

/* ------------------------------------------------------------------------
 * Performance log: PerformanceLogHob HOBs, used in list order, each holding
 * a LogHeader and then records back to back. The module asks CreateHob for
 * 10396 bytes (all data zero; a foundation that rounds HOB lengths up to a
 * multiple of 8, as most do, makes it 10400: read HobLength) and appends to
 * the first one that is not full while UsedBytes + 74 fits the record area;
 * other modules may write the same HOBs. */

typedef struct {
  uint32_t UsedBytes; /* bytes of records after this header */
  uint32_t Reserved;
  uint32_t Full; /* non-zero: writers pass this HOB by */
} TPMPEI_LOG_HEADER;
TPMPEI_STATIC_ASSERT(sizeof(TPMPEI_LOG_HEADER) == 12, log_header_size);
TPMPEI_STATIC_ASSERT(TPMPEI_OFFSETOF(TPMPEI_LOG_HEADER, Full) == 8, log_header_full);

#define TPMPEI_PERFORMANCE_LOG_HOB_LENGTH 10396u /* as the module asks for them */
#define TPMPEI_PERFORMANCE_LOG_DATA_SIZE 10372u
#define TPMPEI_PERFORMANCE_LOG_RECORD_AREA_SIZE 10360u
#define TPMPEI_PERFORMANCE_LOG_SLOT_ROOM 74u /* room a writer demands per record */

typedef struct {
  TPMPEI_HOB_GUID_TYPE Header;
  TPMPEI_LOG_HEADER Log;
  uint8_t Records[TPMPEI_PERFORMANCE_LOG_RECORD_AREA_SIZE];
} TPMPEI_PERFORMANCE_LOG_HOB;
TPMPEI_STATIC_ASSERT(sizeof(TPMPEI_PERFORMANCE_LOG_HOB) == TPMPEI_PERFORMANCE_LOG_HOB_LENGTH, log_hob_size);
TPMPEI_STATIC_ASSERT(TPMPEI_OFFSETOF(TPMPEI_PERFORMANCE_LOG_HOB, Log) == 24, log_hob_header);
TPMPEI_STATIC_ASSERT(TPMPEI_OFFSETOF(TPMPEI_PERFORMANCE_LOG_HOB, Records) == 36, log_hob_records);

/* The string-event record, packed; its first four bytes are an ACPI FPDT
 * performance record header. */
#define TPMPEI_STRING_EVENT_RECORD_TYPE 0x1011u
#define TPMPEI_STRING_EVENT_RECORD_LENGTH 58u
#define TPMPEI_STRING_EVENT_RECORD_REVISION 1u
#define TPMPEI_STRING_EVENT_NAME_SIZE 24u

#pragma pack(push, 1)
typedef struct {
  uint16_t RecordType;  /* 0x1011 */
  uint8_t RecordLength; /* 58 */
  uint8_t Revision;     /* 1 */
  uint16_t MeasurementId;
  uint32_t Reserved;                        /* never written by the module */
  uint64_t TimeStamp;                       /* nanoseconds */
  TPMPEI_GUID Guid;                         /* TPMPEI_MODULE_GUID in the module's records */
  char Name[TPMPEI_STRING_EVENT_NAME_SIZE]; /* NUL-terminated, at most 23 characters */
} TPMPEI_STRING_EVENT_RECORD;
#pragma pack(pop)
TPMPEI_STATIC_ASSERT(sizeof(TPMPEI_STRING_EVENT_RECORD) == TPMPEI_STRING_EVENT_RECORD_LENGTH, record_size);
TPMPEI_STATIC_ASSERT(TPMPEI_OFFSETOF(TPMPEI_STRING_EVENT_RECORD, RecordLength) == 2, record_length);
TPMPEI_STATIC_ASSERT(TPMPEI_OFFSETOF(TPMPEI_STRING_EVENT_RECORD, Revision) == 3, record_revision);
TPMPEI_STATIC_ASSERT(TPMPEI_OFFSETOF(TPMPEI_STRING_EVENT_RECORD, MeasurementId) == 4, record_id);
TPMPEI_STATIC_ASSERT(TPMPEI_OFFSETOF(TPMPEI_STRING_EVENT_RECORD, Reserved) == 6, record_reserved);
TPMPEI_STATIC_ASSERT(TPMPEI_OFFSETOF(TPMPEI_STRING_EVENT_RECORD, TimeStamp) == 10, record_time_stamp);
TPMPEI_STATIC_ASSERT(TPMPEI_OFFSETOF(TPMPEI_STRING_EVENT_RECORD, Guid) == 18, record_guid);
TPMPEI_STATIC_ASSERT(TPMPEI_OFFSETOF(TPMPEI_STRING_EVENT_RECORD, Name) == 34, record_name);

/* The module's records: every command given to the CRB-only TPM is marked
 * by a start record and, unless locality 0 could not be obtained, by an end
 * record whose id tells the outcome. Their Name is "EventRec". */
#define TPMPEI_MARK_COMMAND_START 0x3400u
#define TPMPEI_MARK_COMMAND_SUCCESS 0x3401u        /* response received and accepted */
#define TPMPEI_MARK_COMMAND_BAD_ARGUMENTS 0x3403u  /* the arguments were refused */
#define TPMPEI_MARK_COMMAND_SEND_FAILED 0x3404u    /* busy, not ready or in error */
#define TPMPEI_MARK_COMMAND_RECEIVE_FAILED 0x3405u /* no completion, or a malformed response */
#define TPMPEI_MARK_NAME "EventRec"

#ifdef __cplusplus
}
#endif

#endif /* TPMPEI_FORMATS_H_ */
