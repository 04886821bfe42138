// QEMU's firmware configuration device through its I/O ports: the file
// directory and the contents of a named file.
#pragma once

#include <stdint.h>

namespace board {

// True when the device answers with its "QEMU" signature.
bool FwCfgPresent();

struct FwCfgFile {
  uint32_t size;
  uint16_t select;
  char name[56];  // NUL-terminated
};

// Visits every file of the directory in order; stops early when `visit`
// returns false. The directory stays selected throughout, so `visit` must
// not read items itself: it notes the files it wants for FwCfgRead later.
void FwCfgForEachFile(bool (*visit)(const FwCfgFile& file, void* context), void* context);

// Reads up to `capacity` bytes of the file's contents; returns the count read.
uint32_t FwCfgRead(const FwCfgFile& file, void* buffer, uint32_t capacity);

}  // namespace board
