#include "dtpm/fifo_transport.h"
