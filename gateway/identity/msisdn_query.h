// Private MSISDN query: how a NoRadius instance asks the instance that owns
// the subscriber directory for the subscriber behind a client address.
// Called by RadiusGetSubscriberInfo with no directory lock held.
#pragma once

#include "gateway/identity/subscriber_directory.h"

// Asks the RADIUS instance for a dotted IPv4 address. 1 when an answer was
// accepted and its values are in out, else 0 (out emptied).
// Not built yet: always answers 0 (not found).
int RadiusMsisdnQuery(const char* address, SubscriberInfo& out);
