// MM1 submission throttle (placeholder until it is built: no limit).
#include "gateway/core/mm1_throttle.h"

int MM1CheckSubmit() { return 1; }
