// WSP Connect: negotiates a phone's session capabilities, makes its
// WSPSession with the Connect headers that later requests fall back on, and
// answers with a ConnectReply delivered as the transaction's Result.
//
// Runs on a WDP worker; takes no lock of its own (the session setters take
// the session's locks). ConnectDelay blocks only this worker, in slices that
// test StopFlag. Every length and capability is read inside the datagram.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "gateway/identity/client_sessions.h"
#include "gateway/wap/wdp_packet.h"
#include "gateway/wap/wtp_transactions.h"

// Largest client message of a session whose Connect names no client size.
inline constexpr uint32_t kWSPDefaultMaxMessage = 1500;
// Client-Message-Size 0 stands for the largest message a phone can send
// (254 segments of 8,192 bytes).
inline constexpr uint32_t kWSPUnlimitedMessage = 254u * 8192u;
// Client-SDU-Size 0 stands for this many bytes times the SAR window size.
inline constexpr uint32_t kWSPSduPerWindowSlot = 255;
// Work area of each decoded Connect header.
inline constexpr size_t kWSPConnectHeaderWorkArea = 8192;

// Serves the Connect PDU at pdu (inside the packet's data, up to its end) of
// the Invoke parsed into header. Returns the client's session with the use
// that made it, which the caller releases; empty when no session was made
// (a length error is answered with Abort 0xE0, a missing session with 0xE5).
WSPSessionHandle WSPProcessConnect(WTPTransaction* transaction, WDPPacket* packet, const WTPHeaderInfo* header,
                                   const uint8_t* pdu);

// Encoding level 1 to 4 of the stored other-headers text: the last line
// "Encoding-Version:" (any case) whose value, after blanks, begins with a
// digit decides; 1 without any.
uint8_t WSPEncodingLevelOf(const std::string& other_headers);
