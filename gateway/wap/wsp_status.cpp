// HTTP status to WSP status: each known status maps to 0x10 times its
// hundreds digit plus the rest (404 gives 0x44, 417 gives 0x51).
#include "gateway/wap/wsp_status.h"

const WSPStatusRow WSPStatusTable[] = {
    {100, 0x10}, {101, 0x11},
    {200, 0x20}, {201, 0x21}, {202, 0x22}, {203, 0x23}, {204, 0x24}, {205, 0x25}, {206, 0x26},
    {300, 0x30}, {301, 0x31}, {302, 0x32}, {303, 0x33}, {304, 0x34}, {305, 0x35}, {306, 0x36}, {307, 0x37},
    {400, 0x40}, {401, 0x41}, {402, 0x42}, {403, 0x43}, {404, 0x44}, {405, 0x45}, {406, 0x46}, {407, 0x47},
    {408, 0x48}, {409, 0x49}, {410, 0x4A}, {411, 0x4B}, {412, 0x4C}, {413, 0x4D}, {414, 0x4E}, {415, 0x4F},
    {416, 0x50}, {417, 0x51},
    {500, 0x60}, {501, 0x61}, {502, 0x62}, {503, 0x63}, {504, 0x64}, {505, 0x65},
    {0, 0},
};

uint8_t WSPStatusFromHttp(uint32_t status) {
  for (const WSPStatusRow* row = WSPStatusTable; row->http != 0; ++row)
    if (row->http == status) return row->wsp;
  return kWSPStatusOK;
}
