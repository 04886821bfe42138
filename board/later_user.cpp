/*
 * Asks a TPM, through its device entry, for the startup-clear flags and splits them into three
 * hierarchy states. Use is requested before any command is sent. If the TPM answers that it is not
 * initialized, a startup command is sent and the query repeated once. The reading is filled in as
 * the exchange proceeds, so an early return still shows how far it got.
 */
#include "board/later_user.h"

namespace board {
namespace {

constexpr uint32_t TPM_RC_SUCCESS = 0x000;
constexpr uint32_t TPM_RC_INITIALIZE = 0x100;
constexpr uint32_t TPM_CAP_TPM_PROPERTIES = 6;
constexpr uint32_t TPM_PT_STARTUP_CLEAR = 0x201;
// 10 bytes of header, 1 of moreData, then four 4-byte fields: 10 + 1 + 16 = 27.
constexpr uint32_t kGetCapabilityResponseSize = 27;

// TPM2_GetCapability(TPM_CAP_TPM_PROPERTIES, TPM_PT_STARTUP_CLEAR, 1).
constexpr uint8_t kGetCapability[] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x01, 0x7A, 0x00,
                                      0x00, 0x00, 0x06, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x01};
// TPM2_Startup(TPM_SU_CLEAR).
constexpr uint8_t kStartupClear[] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x44, 0x00, 0x00};

uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (p[2] << 8) | p[3];
}

// Sends one command; true when a response header came back.
bool Exchange(const TpmDeviceEntry* device, const uint8_t* command, uint32_t command_size, uint8_t* response,
              uint32_t* response_size, EFI_STATUS* status) {
  *status = device->SubmitCommand(command_size, command, response_size, response);
  // Ten bytes are tag, size and response code, so after true the code at offset 6 can be read.
  return !EfiError(*status) && *response_size >= 10;
}

}  // namespace

LaterUserReading ReadHierarchies(const TpmDeviceEntry* device) {
  LaterUserReading reading = {};
  // -1 means not read, and stays on every path that ends before the flags are decoded.
  reading.ph = reading.sh = reading.eh = -1;
  reading.use = device->RequestUse();
  if (EfiError(reading.use)) return reading;
  uint8_t response[64];
  uint32_t size = sizeof(response);
  reading.answered = Exchange(device, kGetCapability, sizeof(kGetCapability), response, &size, &reading.status);
  if (reading.answered && Be32(response + 6) == TPM_RC_INITIALIZE) {
    // Nobody started the TPM: start it, so that its hierarchies can be read.
    reading.needed_startup = true;
    // The size carries the buffer's capacity in and the response's length out, so it is reset
    // before each command.
    size = sizeof(response);
    reading.startup_answered = Exchange(device, kStartupClear, sizeof(kStartupClear), response, &size, &reading.status);
    // The first answer only said that startup was needed; it must not count as a reading if the
    // startup gets no answer.
    reading.answered = false;
    if (!reading.startup_answered) return reading;
    reading.startup_code = Be32(response + 6);
    size = sizeof(response);
    reading.answered = Exchange(device, kGetCapability, sizeof(kGetCapability), response, &size, &reading.status);
  }
  if (!reading.answered) return reading;
  reading.response_code = Be32(response + 6);
  // moreData, capability, count, then one (property, value) pair.
  if (reading.response_code != TPM_RC_SUCCESS || size < kGetCapabilityResponseSize ||
      Be32(response + 11) != TPM_CAP_TPM_PROPERTIES || Be32(response + 15) != 1 ||
      Be32(response + 19) != TPM_PT_STARTUP_CLEAR) {
    return reading;
  }
  // Flags of 0x6, for example, give ph 0, sh 1 and eh 1.
  const uint32_t flags = Be32(response + 23);
  reading.ph = (flags & 1) != 0 ? 1 : 0;
  reading.sh = (flags & 2) != 0 ? 1 : 0;
  reading.eh = (flags & 4) != 0 ? 1 : 0;
  return reading;
}

}  // namespace board
