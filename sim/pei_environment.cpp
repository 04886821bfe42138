#include "sim/pei_environment.h"
