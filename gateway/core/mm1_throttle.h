// MM1 submission throttle: the settings that the HTTP proxy's settings thread
// writes (section MM1Proxy), and MM1CheckSubmit, asked before an MMS send
// request is forwarded. Not built yet: every submission passes. The values are
// atomics, each replaced whole by the proxy settings thread and read by the
// callers without a lock.
#pragma once
#include <atomic>
#include <cstdint>

extern std::atomic<uint32_t> MM1SubmitInterval;     // milliseconds; 0 = throttle off
extern std::atomic<uint32_t> MM1SubmitTimeout;      // milliseconds
extern std::atomic<uint32_t> MM1SendTimeoutReject;  // 1 = refuse a submission that waited too long

// 1 to let the submission go on, 0 to refuse it. Placeholder: 1.
int MM1CheckSubmit();
