#include "platform/pei_services.h"
