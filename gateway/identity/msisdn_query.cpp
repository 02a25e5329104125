// Private MSISDN query: asking side (not built yet: every query is answered
// "not found" without sending anything) and answering side (not built yet:
// a query gets no answer).
#include "gateway/identity/msisdn_query.h"

int RadiusMsisdnQuery(const char* /*address*/, SubscriberInfo& out) {
  out = SubscriberInfo{};
  return 0;
}

void RadiusAnswerMsisdnQuery(int, const sockaddr_in&, const uint8_t*, size_t) {}
