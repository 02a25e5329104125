// MM1 submission throttle: spaces out the MMS send requests that phones post
// through the gateway. Called by WSP method workers and HTTP proxy threads.
// Not built yet: every submission passes at once (as with no limit set).
#pragma once

// 1 to let the submission go on, 0 to refuse it (the caller answers 504).
// Placeholder: 1.
int MM1CheckSubmit();
