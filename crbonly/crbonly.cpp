#include "crbonly/crbonly.h"
