#include "core/lockdown_commands.h"
