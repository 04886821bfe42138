#include "timer/timer.h"
