#include "dtpm/discrete.h"
