// Inside the performance log, for its tests: the naming rules and the
// bounded string and range helpers the log is built from. Not included by
// other module folders.
#pragma once

#include "platform/efi.h"

BOOLEAN IsListedToken(const char* Name);
BOOLEAN IsListedMeasurementId(uint16_t Id);
EFI_STATUS TokenToMeasurementId(const char* Name, uint8_t EndFlag, uint16_t* Id);
void CopyRecordName(char* RecordName, const char* Name, uint8_t* RecordLength);
EFI_STATUS CopyStringBounded(char* Destination, uint32_t DestinationSize, const char* Source, uint32_t Count);
uint32_t StringLengthBounded(const char* String, uint32_t Limit);
BOOLEAN RangesOverlap(const void* FirstStart, uint32_t FirstSize, const void* SecondStart, uint32_t SecondSize);
int32_t CompareStrings(const char* First, const char* Second);
