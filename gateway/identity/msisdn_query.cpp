// Private MSISDN query, asking side. Not built yet: every query is answered
// "not found" without sending anything.
#include "gateway/identity/msisdn_query.h"

int RadiusMsisdnQuery(const char* /*address*/, SubscriberInfo& out) {
  out = SubscriberInfo{};
  return 0;
}
