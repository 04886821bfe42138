// Decoder of the performance-log HOBs into records, for tests and tools.
#pragma once
