// Value tables of the WSP header codec: well-known content types, charsets
// (IANA MIBenum numbers), languages and security methods, each a constant
// array of name and code rows. The decoder looks rows up by code, the encoder
// by name. Constant data only: any thread, no locks.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

struct WSPTableRow {
  const char* name;
  uint32_t code;
};

using WSPTable = std::span<const WSPTableRow>;

// Row counts of the tables, as the codec's peers know them.
inline constexpr size_t kWSPContentTypeRows = 76;
inline constexpr size_t kWSPCharsetRows = 15;
inline constexpr size_t kWSPLanguageRows = 139;
inline constexpr size_t kWSPSecRows = 4;

// Content types with a code below this one are written as a one-byte
// Short-integer; the later ones (registered after the first table) as text.
inline constexpr uint32_t kWSPFirstTextContentType = 0x34;

extern const WSPTable WSPContentTypeTable;
extern const WSPTable WSPCharsetTable;
extern const WSPTable WSPLanguageTable;
extern const WSPTable WSPSecTable;

// Name of the first row whose code equals code; null when no row has it.
const char* WSPLookupName(WSPTable table, uint32_t code);

// Code of the first row whose name equals name in any case; -1 when none.
int64_t WSPLookupCode(WSPTable table, std::string_view name);
