// ICAP server (OPTIONS and REQMOD) and the MSISDN query request
// "/msisdn?ip=". Not built yet: every ICAP request gets "405 Method Not
// Allowed" and no client may ask the MSISDN query (its requests are proxied
// like any other).
#pragma once
#include "gateway/proxy/proxy_request.h"

// Answers an ICAP request; the connection goes on as its keep-alive flag
// says. Placeholder: the 405 answer.
void IcapProcessRequest(HttpProxyConnection& conn, HttpProxyRequest& request);

// 1 when the request was an MSISDN query of an allowed client and has been
// answered; 0 when it is to be proxied. Placeholder: 0.
int MsisdnQueryRequest(HttpProxyConnection& conn, HttpProxyRequest& request);
