// MM1 submission throttle (placeholder until it is built: every submission
// passes). The settings values live here for the proxy settings thread.
#include "gateway/core/mm1_throttle.h"

std::atomic<uint32_t> MM1SubmitInterval{0};
std::atomic<uint32_t> MM1SubmitTimeout{0};
std::atomic<uint32_t> MM1SendTimeoutReject{1};

int MM1CheckSubmit() { return 1; }
