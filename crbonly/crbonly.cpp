// CRB-only TPM device.
//
// The TPM is reached through the CRB control area and data buffer of
// locality 0 alone. Locality 0 is obtained inside every command, the data
// buffer is moved in 32-bit words, every wait polls in 140-microsecond steps,
// and every command is bracketed by a start and an end mark in the
// performance log. The one value kept between commands is the locality
// state recorded in the platform's LocalityStateHob.
#include "crbonly/crbonly.h"

#include "crbonly/crbonly_internal.h"
#include "perf/perf_log.h"
#include "platform/byte_order.h"
#include "platform/hob.h"
#include "platform/memory.h"
#include "platform/pei_services.h"
#include "platform/port.h"
#include "platform/tpm20.h"
#include "platform/tpm_registers.h"
#include "timer/timer.h"

// The exchange's steps (locality, sending, reading the response) keep frames
// of their own even when the module is optimised as a whole. Inlined, their
// locals and saved registers would stay on the stack under the command's
// marks, and a mark's time stamp (calibration wait and conversion) makes the
// deepest calls of the exchange.
#define CRB_ONLY_STEP __attribute__((noinline))

const TpmDeviceEntry CrbOnlyTpmEntry = {CrbOnlyTpmGuid, CrbOnlySubmitCommand, CrbOnlyRequestUse};

namespace {

constexpr uint32_t ResponseHeaderWords = 3;  // the header's 10 bytes, read as whole words
static_assert(4 * ResponseHeaderWords >= TPM_RESPONSE_HEADER_SIZE);
constexpr uint32_t LocalityStateFieldSize = sizeof(uint32_t);
// Bits 3..0 of the presence register all set: the TPM is absent.
constexpr uint32_t PresenceAbsent = BitField(3, 0);

constexpr const char MarkName[] = "EventRec";

// Steps of one command, in the order CrbOnlySubmitCommand takes them.
EFI_STATUS MarkCommandStart(uint64_t CounterValue);
EFI_STATUS MarkCommandEnd(uint64_t CounterValue, uint16_t MeasurementId);
EFI_STATUS CrbOnlyWaitReady();
EFI_STATUS CrbOnlySend(const uint8_t* InputBlock, uint32_t InputSize);
EFI_STATUS CrbOnlyReceive(uint8_t* OutputBlock, uint32_t* OutputSize);

bool ShowsRegisterValid(uint32_t Value) { return (Value & TPM_LOC_STATE_VALID) != 0; }

// Locality 0 is granted when the state is valid, a locality is assigned, and
// the active locality field names locality 0.
bool ShowsLocalityZeroGranted(uint32_t Value) {
  return (Value & (TPM_LOC_STATE_VALID | TPM_LOC_STATE_ASSIGNED)) == (TPM_LOC_STATE_VALID | TPM_LOC_STATE_ASSIGNED) &&
         (Value & TPM_LOC_STATE_ACTIVE_LOCALITY) == 0;
}

// The TPM has taken the request: its bit, bit 0 in TPM_CRB_CTRL_REQ (command
// ready) and in TPM_CRB_CTRL_START (start) alike, reads 0 again.
constexpr uint32_t RequestBit = TPM_CRB_CTRL_REQ_CMD_READY;
static_assert(TPM_CRB_CTRL_START_CMD == RequestBit);
bool ShowsRequestTaken(uint32_t Value) { return (Value & RequestBit) == 0; }

// One bounded busy-wait: the value in hand is tested first; each poll reads
// the register, waits one step and counts it. A condition that shows only in
// the read of the last poll is not looked at: the wait has run out.
bool PollRegister(TpmRegister32 Register, uint32_t FirstValue, bool (*Shows)(uint32_t), uint32_t TimeoutMicroseconds) {
  uint32_t elapsed = 0;
  uint32_t value = FirstValue;
  for (;;) {
    if (Shows(value)) return true;
    value = ReadRegister(Register);
    elapsed += DelayMicroseconds(CrbOnlyPollStepMicroseconds);
    if (elapsed >= TimeoutMicroseconds) return false;
  }
}

// A 32-bit word from four bytes in memory order, as the data buffer takes it.
uint32_t WordFromBytes(const uint8_t* Bytes) {
  return static_cast<uint32_t>(Bytes[0]) | (static_cast<uint32_t>(Bytes[1]) << 8) |
         (static_cast<uint32_t>(Bytes[2]) << 16) | (static_cast<uint32_t>(Bytes[3]) << 24);
}

void BytesFromWord(uint32_t Word, uint8_t* Bytes, uint32_t Count) {
  for (uint32_t i = 0; i < Count; ++i) Bytes[i] = static_cast<uint8_t>(Word >> (8 * i));
}

bool SameBytes(const uint8_t* A, const uint8_t* B, uint32_t Count) {
  for (uint32_t i = 0; i < Count; ++i) {
    if (A[i] != B[i]) return false;
  }
  return true;
}

uint32_t RoundUpToWord(uint32_t Size) { return (Size & 3) != 0 ? Size + 4 - (Size & 3) : Size; }

// The first LocalityStateHob's data, or null when there is none or it is too
// short for its 4-byte field.
uint8_t* FindLocalityState() {
  EFI_HOB_GENERIC_HEADER* hob = NextGuidHob(&LocalityStateHobGuid, GetHobListStart());
  if (hob == nullptr || HobLengthOf(hob) < GUID_HOB_DATA_OFFSET + LocalityStateFieldSize) return nullptr;
  return static_cast<uint8_t*>(GuidHobData(hob));
}

EFI_STATUS MarkCommandStart(uint64_t CounterValue) {
  return LogPerformanceEvent(MarkName, CounterValue, CrbOnlyMarkStart, PerfStart);
}

EFI_STATUS MarkCommandEnd(uint64_t CounterValue, uint16_t MeasurementId) {
  return LogPerformanceEvent(MarkName, CounterValue, MeasurementId, PerfEnd);
}

}  // namespace

EFI_STATUS EFIAPI CrbOnlyRequestUse() {
  // Bits 3..0 all set, which is also how a function that nothing answers
  // for reads, mean the TPM is absent.
  const uint32_t presence = port::MmioRead32(CrbOnlyPresenceRegister);
  if ((presence & PresenceAbsent) == PresenceAbsent) return EFI_DEVICE_ERROR;
  if (ReadRegister(TPM_INTERFACE_ID_LOW_BYTE) == NoDeviceByte) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CrbOnlySubmitCommand(uint32_t InputSize, const uint8_t* InputBlock, uint32_t* OutputSize,
                                       uint8_t* OutputBlock) {
  IgnoreStatus(MarkCommandStart(port::ReadTimeStampCounter()));

  if (InputBlock == nullptr || OutputBlock == nullptr || OutputSize == nullptr || InputSize == 0 ||
      InputSize > TPM_CRB_DATA_BUFFER_SIZE) {
    IgnoreStatus(MarkCommandEnd(port::ReadTimeStampCounter(), CrbOnlyMarkBadArguments));
    return EFI_INVALID_PARAMETER;
  }

  // Without locality 0 the command ends here, and its start mark stays
  // without an end mark.
  const EFI_STATUS ready = CrbOnlyWaitReady();
  if (EfiError(ready)) return ready;

  // Both sizes always announce the whole data buffer.
  WriteRegister(TPM_CRB_CTRL_CMD_LADDR, TPM_CRB_DATA_BUFFER_ADDRESS);
  WriteRegister(TPM_CRB_CTRL_CMD_SIZE, TPM_CRB_DATA_BUFFER_SIZE);
  WriteRegister(TPM_CRB_CTRL_RSP_ADDR, TPM_CRB_DATA_BUFFER_ADDRESS);
  WriteRegister(TPM_CRB_CTRL_RSP_SIZE, TPM_CRB_DATA_BUFFER_SIZE);

  const EFI_STATUS sent = CrbOnlySend(InputBlock, InputSize);
  if (EfiError(sent)) {
    IgnoreStatus(MarkCommandEnd(port::ReadTimeStampCounter(), CrbOnlyMarkSendFailed));
    return sent;
  }

  const EFI_STATUS received = CrbOnlyReceive(OutputBlock, OutputSize);
  IgnoreStatus(
      MarkCommandEnd(port::ReadTimeStampCounter(), EfiError(received) ? CrbOnlyMarkReceiveFailed : CrbOnlyMarkSuccess));
  return received;
}

namespace {

CRB_ONLY_STEP EFI_STATUS CrbOnlyWaitReady() {
  uint8_t* recorded = FindLocalityState();
  uint32_t state = 0;
  if (recorded != nullptr) {
    // The field may lie at any alignment after another module's HOBs.
    CopyBytes(&state, recorded, LocalityStateFieldSize);
    if (state == 0) {
      state = ReadRegister(TPM_LOC_STATE);
      CopyBytes(recorded, &state, LocalityStateFieldSize);
    }
  } else {
    state = ReadRegister(TPM_LOC_STATE);
  }

  if (ShowsLocalityZeroGranted(state)) return EFI_SUCCESS;

  // However long the register stays invalid, the request goes out.
  (void)PollRegister(TPM_LOC_STATE, state, ShowsRegisterValid, CrbOnlyRegisterValidTimeout);
  WriteRegister(TPM_LOC_CTRL, TPM_LOC_CTRL_REQUEST_ACCESS);
  if (!PollRegister(TPM_LOC_STATE, 0, ShowsLocalityZeroGranted, CrbOnlyLocalityTimeout)) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

CRB_ONLY_STEP EFI_STATUS CrbOnlySend(const uint8_t* InputBlock, uint32_t InputSize) {
  if ((ReadRegister(TPM_CRB_CTRL_START) & TPM_CRB_CTRL_START_CMD) != 0) return EFI_DEVICE_ERROR;

  WriteRegister(TPM_CRB_CTRL_REQ, TPM_CRB_CTRL_REQ_CMD_READY);
  if (!PollRegister(TPM_CRB_CTRL_REQ, ReadRegister(TPM_CRB_CTRL_REQ), ShowsRequestTaken, CrbOnlyCommandReadyTimeout)) {
    return EFI_DEVICE_ERROR;
  }
  if ((ReadRegister(TPM_CRB_CTRL_STS) & TPM_CRB_CTRL_STS_ERROR) != 0) return EFI_DEVICE_ERROR;

  // Whole words from the command; the last, partial word is built here so
  // that nothing beyond InputSize is read. Its filler bytes are zero: the
  // TPM takes the command's length from its header.
  const uint32_t wholeWords = InputSize / 4;
  for (uint32_t i = 0; i < wholeWords; ++i) {
    WriteRegister(TPM_CRB_DATA_BUFFER_32.At(4 * i), WordFromBytes(InputBlock + 4 * i));
  }
  const uint32_t tail = InputSize & 3;
  if (tail != 0) {
    uint8_t last[4] = {0, 0, 0, 0};
    CopyBytes(last, InputBlock + 4 * wholeWords, tail);
    WriteRegister(TPM_CRB_DATA_BUFFER_32.At(4 * wholeWords), WordFromBytes(last));
  }

  WriteRegister(TPM_CRB_CTRL_START, TPM_CRB_CTRL_START_CMD);
  return EFI_SUCCESS;
}

// The response of a completed command: its header judged, then the whole
// response copied.
CRB_ONLY_STEP EFI_STATUS ReadResponse(uint8_t* OutputBlock, uint32_t* OutputSize) {
  // The header's words are read into local storage; the caller's buffer
  // receives only what its capacity, held in *OutputSize on entry, takes.
  const uint32_t capacity = *OutputSize;
  uint8_t header[4 * ResponseHeaderWords];
  for (uint32_t i = 0; i < ResponseHeaderWords; ++i) {
    BytesFromWord(ReadRegister(TPM_CRB_DATA_BUFFER_32.At(4 * i)), header + 4 * i, 4);
  }
  CopyBytes(OutputBlock, header, capacity < sizeof(header) ? capacity : sizeof(header));

  EFI_STATUS status = EFI_SUCCESS;
  if (ReadBigEndian16(header + TpmHeaderTagOffset) == TPM_ST_RSP_COMMAND) {
    status = EFI_DEVICE_ERROR;
  } else {
    const uint32_t size = ReadBigEndian32(header + TpmHeaderSizeOffset);
    *OutputSize = size;
    if (size < TPM_RESPONSE_HEADER_SIZE) {
      status = EFI_DEVICE_ERROR;
    } else if (size > TPM_CRB_DATA_BUFFER_SIZE || size > capacity) {
      // Too large for the data buffer, or for the caller's buffer.
      status = EFI_BUFFER_TOO_SMALL;
    } else if (size > TPM_RESPONSE_HEADER_SIZE) {
      // The whole response, header included, copied again in whole words
      // when the rounded size fits, else exactly.
      const uint32_t rounded = RoundUpToWord(size);
      const uint32_t count = rounded <= capacity ? rounded : size;
      *OutputSize = count;
      CrbOnlyCopyResponse(count, OutputBlock);
      // The header is read from the data buffer twice. A header that changed
      // between the two reads (a TPM gone mid-response, or something on the
      // bus rewriting it) is not the one judged above: the caller would get
      // a tag and size that were never checked.
      if (!SameBytes(OutputBlock, header, TPM_RESPONSE_HEADER_SIZE)) status = EFI_DEVICE_ERROR;
    }
  }

  // During an S3 resume the TPM is asked to go idle after every response
  // read; otherwise it stays ready.
  if (QueryBootMode() == BOOT_ON_S3_RESUME) WriteRegister(TPM_CRB_CTRL_REQ, TPM_CRB_CTRL_REQ_GO_IDLE);
  return status;
}

EFI_STATUS CrbOnlyReceive(uint8_t* OutputBlock, uint32_t* OutputSize) {
  if (!PollRegister(TPM_CRB_CTRL_START, ReadRegister(TPM_CRB_CTRL_START), ShowsRequestTaken,
                    CrbOnlyCompletionTimeout)) {
    WriteRegister(TPM_CRB_CTRL_CANCEL, TPM_CRB_CTRL_CANCEL_CMD);
    WriteRegister(TPM_CRB_CTRL_CANCEL, 0);
    return EFI_DEVICE_ERROR;
  }
  return ReadResponse(OutputBlock, OutputSize);
}

}  // namespace

uint8_t* CrbOnlyCopyResponse(uint32_t Count, uint8_t* OutputBlock) {
  const uint32_t wholeWords = Count / 4;
  for (uint32_t i = 0; i < wholeWords; ++i) {
    BytesFromWord(ReadRegister(TPM_CRB_DATA_BUFFER_32.At(4 * i)), OutputBlock + 4 * i, 4);
  }
  // A count that is not a whole number of words ends with one more word
  // read, of which only the bytes that were asked for are stored.
  const uint32_t tail = Count & 3;
  if (tail != 0)
    BytesFromWord(ReadRegister(TPM_CRB_DATA_BUFFER_32.At(4 * wholeWords)), OutputBlock + 4 * wholeWords, tail);
  return OutputBlock;
}
