// Inside the time base, for its tests: the tick wait the delays are built on
// and the 64-bit arithmetic of the conversion. Not included by other module
// folders.
#pragma once

#include <stdint.h>

// Busy-waits Ticks PM-timer ticks: a partial piece of Ticks & 0x3FFFFF, then
// Ticks >> 22 pieces of 0x400000 ticks.
void WaitPmTimerTicks(uint32_t Ticks);

// Index (0..63) of the highest set bit; -1 for 0.
int32_t HighestSetBit(uint64_t Value);

// Unsigned 64-by-64-bit division without compiler runtime helpers. The
// remainder is stored when Remainder is not null.
uint64_t DivideWithRemainder64(uint64_t Dividend, uint64_t Divisor, uint64_t* Remainder);
