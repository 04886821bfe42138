// Inside the discrete instance, for its tests: the interface detection that
// DiscreteInstanceStart caches. Not included by other module folders (nor
// are the transports' headers beside it).
#pragma once

#include <stdint.h>

// Probes the identification registers: InterfaceTis, InterfaceFifo,
// InterfaceCrb or InterfaceAbsent.
uint8_t DetectInterfaceType();
