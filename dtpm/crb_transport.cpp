#include "dtpm/crb_transport.h"
