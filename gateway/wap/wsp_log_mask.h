// Masking of phone secrets in the debug log's dumps of received WAP
// datagrams. A WSP Connect or method request may carry Authorization and
// Proxy-Authorization headers whose Basic credentials are only base64 or
// plain text, and Cookie headers whose values are session secrets; the dump
// shows a copy of the datagram in which the value bytes of those headers are
// overwritten with a filler byte, lengths unchanged. Called by WDP workers,
// any number at once; no state between calls.
//
// The datagram is read the way the dispatcher reads it: a connectionless
// datagram is a transaction id byte and a WSP PDU; a connection-oriented one
// is a WTP Invoke (its WSP PDU after the fixed header and the Transport
// Information Items) or a concatenation whose parts are each read alike.
// A Segmented Invoke continues a request in the middle of its headers or
// body, where nothing can be recognised: its data is never shown (a datagram
// that is one shows its header only, a concatenated part has its data
// filled). Every read stays inside the datagram; what cannot be read (another
// WTP PDU, a length that runs past the end) is left unchanged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Byte written over each secret value byte ('*').
inline constexpr uint8_t kWSPLogMaskFiller = 0x2A;

// A copy of the datagram [data, data + length) with the value bytes of every
// Authorization, Proxy-Authorization and Cookie header (well-known field
// codes, and application headers of those names in any case) overwritten
// with kWSPLogMaskFiller. connection_less selects the reading of the
// connectionless ports. A secret value that runs past the end of its header
// block is masked up to that end. A Segmented Invoke datagram is cut after
// its WTP header and items; a Segmented Invoke part of a concatenation has
// its data filled.
std::vector<uint8_t> WSPMaskCredentialsForLog(const uint8_t* data, size_t length, bool connection_less);
