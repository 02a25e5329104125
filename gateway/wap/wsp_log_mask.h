// Masking of phone credentials in the debug log's dumps of received WAP
// datagrams. A WSP Connect or method request may carry Authorization and
// Proxy-Authorization headers whose Basic credentials are only base64 or
// plain text; the dump shows a copy of the datagram in which the value bytes
// of those headers are overwritten with a filler byte, lengths unchanged.
// Called by WDP workers, any number at once; no state between calls.
//
// The datagram is read the way the dispatcher reads it: a connectionless
// datagram is a transaction id byte and a WSP PDU; a connection-oriented one
// is a WTP Invoke (its WSP PDU after the fixed header and the Transport
// Information Items) or a concatenation whose parts are each read alike.
// Every read stays inside the datagram; what cannot be read (another WTP PDU,
// a Segmented Invoke, a length that runs past the end) is left unchanged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Byte written over each credential value byte ('*').
inline constexpr uint8_t kWSPLogMaskFiller = 0x2A;

// A copy of the datagram [data, data + length) with the value bytes of every
// Authorization and Proxy-Authorization header (well-known field codes, and
// application headers of either name in any case) overwritten with
// kWSPLogMaskFiller. connection_less selects the reading of the
// connectionless ports. A credential value that runs past the end of its
// header block is masked up to that end.
std::vector<uint8_t> WSPMaskCredentialsForLog(const uint8_t* data, size_t length, bool connection_less);
