#include "perf/perf_log.h"
