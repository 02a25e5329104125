// HTTP status codes to the status byte of a WSP Reply. Constant table: any
// thread, no locks.
#pragma once
#include <cstdint>

struct WSPStatusRow {
  uint16_t http;
  uint8_t wsp;
};

// The 41 known statuses, ended by a row with status 0.
extern const WSPStatusRow WSPStatusTable[];

// The WSP status byte "OK", given for every status the table does not know.
inline constexpr uint8_t kWSPStatusOK = 0x20;

// WSP status byte of an HTTP status; kWSPStatusOK when not in WSPStatusTable.
uint8_t WSPStatusFromHttp(uint32_t status);
