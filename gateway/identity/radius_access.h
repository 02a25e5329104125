// RADIUS Access-Request handling (code 1), reached from the dispatch of
// both RADIUS handlers. Not built yet: an Access-Request gets no answer, so
// the NAS treats this server as not answering.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

// Handles one Access-Request of received bytes that came from peer on sock;
// sends at most one answer. Placeholder: does nothing.
void RadiusHandleAccessRequest(int sock, const sockaddr_in& peer, const uint8_t* data, size_t received);
