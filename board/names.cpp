/*
 * Turns numeric status and response codes into printable names by a linear search of two constant
 * tables, giving null for an unlisted code so that the caller can print the number instead.
 */
#include "board/names.h"

namespace board {
namespace {

struct Name {
  uint32_t code;
  const char* name;
};

constexpr Name kStatuses[] = {
    {0x00000000, "EFI_SUCCESS"},          {0x80000002, "EFI_INVALID_PARAMETER"}, {0x80000003, "EFI_UNSUPPORTED"},
    {0x80000005, "EFI_BUFFER_TOO_SMALL"}, {0x80000006, "EFI_NOT_READY"},         {0x80000007, "EFI_DEVICE_ERROR"},
    {0x80000009, "EFI_OUT_OF_RESOURCES"}, {0x8000000E, "EFI_NOT_FOUND"},         {0x8000000F, "EFI_ACCESS_DENIED"},
    {0x80000012, "EFI_TIMEOUT"},
};

// Codes are matched whole, so one that also carries a parameter, handle or session number finds
// nothing here: TPM_RC_VALUE for parameter 1 arrives as 0x1C4, not 0x084, and yields null.
constexpr Name kResponseCodes[] = {
    {0x000, "TPM_RC_SUCCESS"},      {0x01E, "TPM_RC_BAD_TAG"},      {0x084, "TPM_RC_VALUE"},
    {0x085, "TPM_RC_HIERARCHY"},    {0x08E, "TPM_RC_AUTH_FAIL"},    {0x0A2, "TPM_RC_BAD_AUTH"},
    {0x100, "TPM_RC_INITIALIZE"},   {0x101, "TPM_RC_FAILURE"},      {0x103, "TPM_RC_SEQUENCE"},
    {0x120, "TPM_RC_DISABLED"},     {0x125, "TPM_RC_AUTH_MISSING"}, {0x130, "TPM_RC_REBOOT"},
    {0x142, "TPM_RC_COMMAND_SIZE"}, {0x143, "TPM_RC_COMMAND_CODE"}, {0x907, "TPM_RC_LOCALITY"},
    {0x908, "TPM_RC_YIELDED"},      {0x909, "TPM_RC_CANCELED"},     {0x90A, "TPM_RC_TESTING"},
    {0x921, "TPM_RC_LOCKOUT"},      {0x922, "TPM_RC_RETRY"},        {0x923, "TPM_RC_NV_UNAVAILABLE"},
};

// N is deduced from the table passed in, so a table can grow with no count to maintain.
template <uint32_t N>
const char* Lookup(const Name (&table)[N], uint32_t code) {
  for (const Name& entry : table) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

}  // namespace

const char* EfiStatusName(EFI_STATUS status) { return Lookup(kStatuses, status); }
const char* TpmResponseCodeName(uint32_t response_code) { return Lookup(kResponseCodes, response_code); }

}  // namespace board
