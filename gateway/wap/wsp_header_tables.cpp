// Value tables of the WSP header codec and their two look-ups. The rows keep
// the order in which the codec's peers list them; a look-up takes the first
// matching row.
#include "gateway/wap/wsp_header_tables.h"

#include <array>

#include "platform/ascii_case.h"

namespace {

// Content types by well-known code: each row's code equals its position (0x00 to 0x4B, 76 rows),
// so a code past 0x4B finds no name; the encoder writes rows below kWSPFirstTextContentType (0x34)
// as a one-byte code and the later ones as text.
constexpr std::array<WSPTableRow, kWSPContentTypeRows> kContentTypes = {{
    {"*/*", 0x00},
    {"text/*", 0x01},
    {"text/html", 0x02},
    {"text/plain", 0x03},
    {"text/x-hdml", 0x04},
    {"text/x-ttml", 0x05},
    {"text/x-vCalendar", 0x06},
    {"text/x-vCard", 0x07},
    {"text/vnd.wap.wml", 0x08},
    {"text/vnd.wap.wmlscript", 0x09},
    {"application/vnd.wap.catc", 0x0A},
    {"multipart/*", 0x0B},
    {"multipart/mixed", 0x0C},
    {"multipart/form-data", 0x0D},
    {"multipart/byteranges", 0x0E},
    {"multipart/alternative", 0x0F},
    {"application/*", 0x10},
    {"application/java-vm", 0x11},
    {"application/x-www-form-urlencoded", 0x12},
    {"application/x-hdmlc", 0x13},
    {"application/vnd.wap.wmlc", 0x14},
    {"application/vnd.wap.wmlscriptc", 0x15},
    {"application/vnd.wap.wsic", 0x16},
    {"application/vnd.wap.uaprof", 0x17},
    {"application/vnd.wap.wtls-ca-certificate", 0x18},
    {"application/vnd.wap.wtls-user-certificate", 0x19},
    {"application/x-x509-ca-cert", 0x1A},
    {"application/x-x509-user-cert", 0x1B},
    {"image/*", 0x1C},
    {"image/gif", 0x1D},
    {"image/jpeg", 0x1E},
    {"image/tiff", 0x1F},
    {"image/png", 0x20},
    {"image/vnd.wap.wbmp", 0x21},
    {"application/vnd.wap.multipart.*", 0x22},
    {"application/vnd.wap.multipart.mixed", 0x23},
    {"application/vnd.wap.multipart.form-data", 0x24},
    {"application/vnd.wap.multipart.byteranges", 0x25},
    {"application/vnd.wap.multipart.alternative", 0x26},
    {"application/xml", 0x27},
    {"text/xml", 0x28},
    {"application/vnd.wap.wbxml", 0x29},
    {"application/x-x968-cross-cert", 0x2A},
    {"application/x-x968-ca-cert", 0x2B},
    {"application/x-x968-user-cert", 0x2C},
    {"text/vnd.wap.si", 0x2D},
    {"application/vnd.wap.sic", 0x2E},
    {"text/vnd.wap.sl", 0x2F},
    {"application/vnd.wap.slc", 0x30},
    {"text/vnd.wap.co", 0x31},
    {"application/vnd.wap.coc", 0x32},
    {"application/vnd.wap.multipart.related", 0x33},
    {"application/vnd.wap.sia", 0x34},
    {"text/vnd.wap.connectivity-xml", 0x35},
    {"application/vnd.wap.connectivity-wbxml", 0x36},
    {"application/pkcs7-mime", 0x37},
    {"application/vnd.wap.hashed-certificate", 0x38},
    {"application/vnd.wap.signed-certificate", 0x39},
    {"application/vnd.wap.cert-response", 0x3A},
    {"application/xhtml+xml", 0x3B},
    {"application/wml+xml", 0x3C},
    {"text/css", 0x3D},
    {"application/vnd.wap.mms-message", 0x3E},
    {"application/vnd.wap.rollover-certificate", 0x3F},
    {"application/vnd.wap.locc+wbxml", 0x40},
    {"application/vnd.wap.loc+xml", 0x41},
    {"application/vnd.syncml.dm+wbxml", 0x42},
    {"application/vnd.syncml.dm+xml", 0x43},
    {"application/vnd.syncml.notification", 0x44},
    {"application/vnd.wap.xhtml+xml", 0x45},
    {"application/vnd.wv.csp.cir", 0x46},
    {"application/vnd.oma.dd+xml", 0x47},
    {"application/vnd.oma.drm.message", 0x48},
    {"application/vnd.oma.drm.content", 0x49},
    {"application/vnd.oma.drm.rights+xml", 0x4A},
    {"application/vnd.oma.drm.rights+wbxml", 0x4B},
}};

// Charsets by IANA MIBenum number. The codes are not in rising order (1000 follows 2026), and both
// look-ups walk every row rather than searching, so the order is safe to keep. Numbers without a
// row, such as 1 or 2, decode to no name.
constexpr std::array<WSPTableRow, kWSPCharsetRows> kCharsets = {{
    {"*", 0},
    {"us-ascii", 3},
    {"iso-8859-1", 4},
    {"iso-8859-2", 5},
    {"iso-8859-3", 6},
    {"iso-8859-4", 7},
    {"iso-8859-5", 8},
    {"iso-8859-6", 9},
    {"iso-8859-7", 10},
    {"iso-8859-8", 11},
    {"iso-8859-9", 12},
    {"shift-JIS", 17},
    {"utf-8", 106},
    {"big5", 2026},
    {"iso-10646-ucs-2", 1000},
}};

// Two-letter language codes; Basque (0x1D) has no row.
constexpr std::array<WSPTableRow, kWSPLanguageRows> kLanguages = {{
    {"*", 0x00}, {"aa", 0x01}, {"ab", 0x02}, {"af", 0x03}, {"am", 0x04}, {"ar", 0x05}, {"as", 0x06},
    {"ay", 0x07}, {"az", 0x08}, {"ba", 0x09}, {"be", 0x0A}, {"bg", 0x0B}, {"bh", 0x0C}, {"bi", 0x0D},
    {"bn", 0x0E}, {"bo", 0x0F}, {"br", 0x10}, {"ca", 0x11}, {"co", 0x12}, {"cs", 0x13}, {"cy", 0x14},
    {"da", 0x15}, {"de", 0x16}, {"dz", 0x17}, {"el", 0x18}, {"en", 0x19}, {"eo", 0x1A}, {"es", 0x1B},
    {"et", 0x1C}, {"fa", 0x1E}, {"fi", 0x1F}, {"fj", 0x20}, {"fo", 0x82}, {"fr", 0x22}, {"fy", 0x83},
    {"ga", 0x24}, {"gd", 0x25}, {"gl", 0x26}, {"gn", 0x27}, {"gu", 0x28}, {"ha", 0x29}, {"he", 0x2A},
    {"hi", 0x2B}, {"hr", 0x2C}, {"hu", 0x2D}, {"hy", 0x2E}, {"ia", 0x84}, {"id", 0x30}, {"ie", 0x86},
    {"ik", 0x87}, {"is", 0x33}, {"it", 0x34}, {"iu", 0x89}, {"ja", 0x36}, {"jw", 0x37}, {"ka", 0x38},
    {"kk", 0x39}, {"kl", 0x8A}, {"km", 0x3B}, {"kn", 0x3C}, {"ko", 0x3D}, {"ks", 0x3E}, {"ku", 0x3F},
    {"ky", 0x40}, {"la", 0x8B}, {"ln", 0x42}, {"lo", 0x43}, {"lt", 0x44}, {"lv", 0x45}, {"mg", 0x46},
    {"mi", 0x47}, {"mk", 0x48}, {"ml", 0x49}, {"mn", 0x4A}, {"mo", 0x4B}, {"mr", 0x4C}, {"ms", 0x4D},
    {"mt", 0x4E}, {"my", 0x4F}, {"na", 0x81}, {"ne", 0x51}, {"nl", 0x52}, {"no", 0x53}, {"oc", 0x54},
    {"om", 0x55}, {"or", 0x56}, {"pa", 0x57}, {"po", 0x58}, {"ps", 0x59}, {"pt", 0x5A}, {"qu", 0x5B},
    {"rm", 0x8C}, {"rn", 0x5D}, {"ro", 0x5E}, {"ru", 0x5F}, {"rw", 0x60}, {"sa", 0x61}, {"sd", 0x62},
    {"sg", 0x63}, {"sh", 0x64}, {"si", 0x65}, {"sk", 0x66}, {"sl", 0x67}, {"sm", 0x68}, {"sn", 0x69},
    {"so", 0x6A}, {"sq", 0x6B}, {"sr", 0x6C}, {"ss", 0x6D}, {"st", 0x6E}, {"su", 0x6F}, {"sv", 0x70},
    {"sw", 0x71}, {"ta", 0x72}, {"te", 0x73}, {"tg", 0x74}, {"th", 0x75}, {"ti", 0x76}, {"tk", 0x77},
    {"tl", 0x78}, {"tn", 0x79}, {"to", 0x7A}, {"tr", 0x7B}, {"ts", 0x7C}, {"tt", 0x7D}, {"tw", 0x7E},
    {"ug", 0x7F}, {"uk", 0x50}, {"ur", 0x21}, {"uz", 0x23}, {"vi", 0x2F}, {"vo", 0x85}, {"wo", 0x31},
    {"xh", 0x32}, {"yi", 0x88}, {"yo", 0x35}, {"za", 0x3A}, {"zh", 0x41}, {"zu", 0x5C},
}};

// Security methods, coded 0 to 3 in row order; names are matched in any case, so "userpin" yields
// 1.
constexpr std::array<WSPTableRow, kWSPSecRows> kSecMethods = {{
    {"NETWPIN", 0},
    {"USERPIN", 1},
    {"USERNETWPIN", 2},
    {"USERPINMAC", 3},
}};

}  // namespace

// Each table is a span over its constant array in this file's anonymous namespace; the arrays have
// static storage, so the spans stay valid for the whole run and need no lock.
const WSPTable WSPContentTypeTable(kContentTypes);
// The rows are already counted by kWSPCharsetRows, so adding a charset means raising that count
// with it.
const WSPTable WSPCharsetTable(kCharsets);
// Example: WSPLookupCode(WSPLanguageTable, "EN") gives 0x19, and WSPLookupName(WSPLanguageTable,
// 0x19) gives "en"; code 0x1D gives null.
const WSPTable WSPLanguageTable(kLanguages);
// Used by both directions of the codec: the decoder turns a received method code into its name,
// the encoder a name into its code.
const WSPTable WSPSecTable(kSecMethods);

// Decoder side: maps a received code back to the table's spelling of the name; the returned
// pointer is the row's own string literal, so it stays valid and must not be freed.
const char* WSPLookupName(WSPTable table, uint32_t code) {
  // Linear scan in row order, so when two rows shared a code the earlier one would win; an empty
  // span falls straight through to null.
  for (const WSPTableRow& row : table)
    if (row.code == code) return row.name;
  // Null tells the caller the code is unknown to this table, for example charset 1 or language
  // 0x1D.
  return nullptr;
}

// Encoder side: the name is compared without regard to case, so "UTF-8", "utf-8" and "Utf-8" all
// give 106. The result is int64_t so that every uint32_t code and the -1 miss marker fit without
// overlap.
int64_t WSPLookupCode(WSPTable table, std::string_view name) {
  // First matching row wins, in the same row order as the name look-up.
  for (const WSPTableRow& row : table)
    if (plat::EqualsNoCase(row.name, name)) return row.code;
  // -1 means no row has the name; callers test for it before writing the code, since it is not a
  // valid uint32_t value.
  return -1;
}
