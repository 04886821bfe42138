#include "sim/perf_records.h"
