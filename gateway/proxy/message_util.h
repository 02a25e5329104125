// Editing of proxied HTTP and ICAP messages in place: telling ICAP from HTTP,
// measuring the header block (an ICAP message's encapsulated part included),
// deleting and inserting header lines, and splitting "user:password@host:port"
// texts. A message is a GWmalloc block holding a NUL-terminated text whose
// length the caller keeps as a u32; every edit keeps the length and the NUL in
// step. Pure functions on the caller's buffers: any thread, no locks.
#pragma once
#include <cstddef>
#include <cstdint>

// The longest header block the proxy takes from a client (and, for ICAP, the
// largest encapsulated header offset it follows).
inline constexpr uint32_t kProxyHeaderMax = 65536;

// Buffer sizes of ParseHostPort's outputs, NUL included.
inline constexpr size_t kProxyHostSize = 500;
inline constexpr size_t kProxyUserSize = 150;
inline constexpr size_t kProxyPasswordSize = 150;

// What an ICAP message's Encapsulated header says about its body offset.
enum class IcapOffset {
  kNone,  // no "-body=" with a non-zero decimal offset
  kSet,   // *offset holds the decimal number after "-body="
  kBad,   // the number overflows or exceeds kProxyHeaderMax
};

// 1 when the third token of the first line starts with "ICAP/" (any case).
// Only blanks and tabs separate the tokens.
int IsIcapMessage(const char* message);

// Offset of the end of the first empty line ("\n\r\n" or "\n\n"), just past
// it; 0 when the message holds none yet.
uint32_t HeaderBlockEnd(const char* message);

// Reads the "-body=" offset of the "Encapsulated:" value (first 499
// characters) of the header block of message.
IcapOffset IcapBodyOffset(const char* message, uint32_t* offset);

// Length of the header block; for an ICAP message the body offset of its
// Encapsulated header is added, and 0 is returned while the NUL-terminated
// message is shorter than that sum (or the offset is kBad). 0 while no empty
// line has arrived.
uint32_t HttpMessageHeaderLength(const char* message);

// Removes every header line of message that starts with name (any case; give
// the colon, or every name with that prefix goes), continuation lines
// included; lowers *length and keeps the NUL after the end. The start line is
// never removed; the walk stops at the empty line that ends the header block.
void DeleteHeader(const char* name, char* message, uint32_t* length);

// Inserts line and "\r\n" before the empty line that ends the header block
// (at the end of the text when there is none). With capacity (the bytes asked
// of GWmalloc for *message): grows the block by the line's length + 512 when
// line + length + 16 exceeds it, raising *capacity; without: always moves the
// message into a block of length + line + 512 bytes. When the block cannot
// grow nothing changes. The caller frees *message (GWfree) as before.
void InsertHeader(const char* line, char** message, uint32_t* length, uint32_t* capacity);

// Splits "[user[:password]@]host[:port]" from text into host (kProxyHostSize
// bytes; may be text itself), port, user and password (kProxyUserSize and
// kProxyPasswordSize bytes; each may be null, and is emptied first). The port
// is written only when a ':' follows the host (0 for an empty port text).
// -> 1, or 0 when the text after that ':' holds anything but decimal digits or
// a number above 65,535 (*port is then 0).
int ParseHostPort(const char* text, char* host, uint16_t* port, char* user, char* password);
