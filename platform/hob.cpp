#include "platform/hob.h"
