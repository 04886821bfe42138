#include "core/lockdown.h"
