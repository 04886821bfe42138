#include "pei/foundation.h"
