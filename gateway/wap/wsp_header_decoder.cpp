// WSP header decoder (start and stop calls; nothing to start yet).
#include "gateway/wap/wsp_header_decoder.h"

int InitWSPDateLock() { return 1; }

int DeleteWSPDateLock() { return 1; }

