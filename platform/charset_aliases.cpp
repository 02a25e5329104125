// The built-in MIME charset database and its alias walk. The table is constant
// data and the walk keeps its state on the caller's stack, so any thread may
// call in at any time; no lock is taken.
#include "platform/charset_aliases.h"

#include <array>

#include "platform/ascii_case.h"

namespace plat {
namespace {

// A real charset: empty alias and its code page.
constexpr MimeCharsetKey Page(std::string_view name, uint32_t codepage) { return {name, {}, codepage}; }
// An alias: code page 0, resolved only through the named target key.
constexpr MimeCharsetKey Alias(std::string_view name, std::string_view target) { return {name, target, 0}; }

// Every alias here names a Page entry, so any lookup in this table opens at most two keys. Several
// names share one code page (us-ascii and iso-8859-1 both give 1252). "Latin1" finds "latin1",
// follows it to "iso-8859-1" and returns 1252.
constexpr std::array kDatabase = {
    // Unicode.
    Page("utf-8", 65001),
    Alias("utf8", "utf-8"),
    Alias("unicode-1-1-utf-8", "utf-8"),
    Alias("unicode-2-0-utf-8", "utf-8"),
    Alias("x-unicode20utf8", "utf-8"),
    Alias("x-unicode2-0-utf-8", "utf-8"),
    Page("utf-7", 65000),
    Alias("unicode-1-1-utf-7", "utf-7"),
    Alias("unicode-2-0-utf-7", "utf-7"),
    Alias("x-unicode2-0-utf-7", "utf-7"),
    Alias("csunicode11utf7", "utf-7"),
    Page("utf-16", 1200),
    Alias("utf-16le", "utf-16"),
    Alias("unicode", "utf-16"),
    Alias("ucs-2", "utf-16"),
    Alias("iso-10646-ucs-2", "utf-16"),
    Page("unicodefffe", 1201),
    Alias("utf-16be", "unicodefffe"),

    // Windows code pages.
    Page("windows-1250", 1250),
    Alias("cp1250", "windows-1250"),
    Alias("x-cp1250", "windows-1250"),
    Page("windows-1251", 1251),
    Alias("cp1251", "windows-1251"),
    Alias("x-cp1251", "windows-1251"),
    Page("windows-1252", 1252),
    Alias("cp1252", "windows-1252"),
    Alias("x-cp1252", "windows-1252"),
    Page("windows-1253", 1253),
    Alias("cp1253", "windows-1253"),
    Page("windows-1254", 1254),
    Alias("cp1254", "windows-1254"),
    Page("windows-1255", 1255),
    Alias("cp1255", "windows-1255"),
    Page("windows-1256", 1256),
    Alias("cp1256", "windows-1256"),
    Page("windows-1257", 1257),
    Alias("cp1257", "windows-1257"),
    Page("windows-1258", 1258),
    Alias("cp1258", "windows-1258"),
    Page("windows-874", 874),
    Alias("tis-620", "windows-874"),
    Alias("iso-8859-11", "windows-874"),

    // ASCII and ISO 8859 (Latin-1 and ASCII read as their superset 1252).
    Page("us-ascii", 1252),
    Alias("ascii", "us-ascii"),
    Alias("us", "us-ascii"),
    Alias("ansi_x3.4-1968", "us-ascii"),
    Alias("iso646-us", "us-ascii"),
    Alias("csascii", "us-ascii"),
    Page("iso-8859-1", 1252),
    Alias("latin1", "iso-8859-1"),
    Alias("l1", "iso-8859-1"),
    Alias("iso_8859-1", "iso-8859-1"),
    Alias("iso_8859-1:1987", "iso-8859-1"),
    Alias("iso8859-1", "iso-8859-1"),
    Alias("iso-ir-100", "iso-8859-1"),
    Alias("csisolatin1", "iso-8859-1"),
    Alias("cp819", "iso-8859-1"),
    Alias("ibm819", "iso-8859-1"),
    Page("iso-8859-2", 28592),
    Alias("latin2", "iso-8859-2"),
    Alias("l2", "iso-8859-2"),
    Alias("iso_8859-2", "iso-8859-2"),
    Alias("iso-ir-101", "iso-8859-2"),
    Alias("csisolatin2", "iso-8859-2"),
    Page("iso-8859-3", 28593),
    Alias("latin3", "iso-8859-3"),
    Alias("l3", "iso-8859-3"),
    Alias("iso_8859-3", "iso-8859-3"),
    Alias("iso-ir-109", "iso-8859-3"),
    Alias("csisolatin3", "iso-8859-3"),
    Page("iso-8859-4", 28594),
    Alias("latin4", "iso-8859-4"),
    Alias("l4", "iso-8859-4"),
    Alias("iso_8859-4", "iso-8859-4"),
    Alias("iso-ir-110", "iso-8859-4"),
    Alias("csisolatin4", "iso-8859-4"),
    Page("iso-8859-5", 28595),
    Alias("cyrillic", "iso-8859-5"),
    Alias("iso_8859-5", "iso-8859-5"),
    Alias("iso-ir-144", "iso-8859-5"),
    Alias("csisolatincyrillic", "iso-8859-5"),
    Page("iso-8859-6", 28596),
    Alias("arabic", "iso-8859-6"),
    Alias("iso_8859-6", "iso-8859-6"),
    Alias("iso-ir-127", "iso-8859-6"),
    Alias("ecma-114", "iso-8859-6"),
    Alias("csisolatinarabic", "iso-8859-6"),
    Page("iso-8859-7", 28597),
    Alias("greek", "iso-8859-7"),
    Alias("greek8", "iso-8859-7"),
    Alias("iso_8859-7", "iso-8859-7"),
    Alias("iso-ir-126", "iso-8859-7"),
    Alias("elot_928", "iso-8859-7"),
    Alias("ecma-118", "iso-8859-7"),
    Alias("csisolatingreek", "iso-8859-7"),
    Page("iso-8859-8", 28598),
    Alias("hebrew", "iso-8859-8"),
    Alias("visual", "iso-8859-8"),
    Alias("iso_8859-8", "iso-8859-8"),
    Alias("iso-ir-138", "iso-8859-8"),
    Alias("csisolatinhebrew", "iso-8859-8"),
    Page("iso-8859-8-i", 38598),
    Alias("logical", "iso-8859-8-i"),
    Alias("csiso88598i", "iso-8859-8-i"),
    Page("iso-8859-9", 28599),
    Alias("latin5", "iso-8859-9"),
    Alias("l5", "iso-8859-9"),
    Alias("iso_8859-9", "iso-8859-9"),
    Alias("iso-ir-148", "iso-8859-9"),
    Alias("csisolatin5", "iso-8859-9"),
    Page("iso-8859-13", 28603),
    Alias("iso_8859-13", "iso-8859-13"),
    Page("iso-8859-15", 28605),
    Alias("latin9", "iso-8859-15"),
    Alias("latin-9", "iso-8859-15"),
    Alias("l9", "iso-8859-15"),
    Alias("iso_8859-15", "iso-8859-15"),
    Alias("csisolatin9", "iso-8859-15"),

    // Cyrillic and DOS code pages.
    Page("koi8-r", 20866),
    Alias("koi8", "koi8-r"),
    Alias("cskoi8r", "koi8-r"),
    Page("koi8-u", 21866),
    Page("ibm866", 866),
    Alias("cp866", "ibm866"),
    Alias("csibm866", "ibm866"),
    Page("ibm437", 437),
    Alias("cp437", "ibm437"),
    Alias("cspc8codepage437", "ibm437"),
    Page("ibm850", 850),
    Alias("cp850", "ibm850"),

    // Japanese.
    Page("shift_jis", 932),
    Alias("x-sjis", "shift_jis"),
    Alias("sjis", "shift_jis"),
    Alias("ms_kanji", "shift_jis"),
    Alias("csshiftjis", "shift_jis"),
    Alias("windows-31j", "shift_jis"),
    Alias("x-ms-cp932", "shift_jis"),
    Alias("cp932", "shift_jis"),
    Page("euc-jp", 51932),
    Alias("x-euc-jp", "euc-jp"),
    Alias("x-euc", "euc-jp"),
    Alias("cseucpkdfmtjapanese", "euc-jp"),
    Page("iso-2022-jp", 50220),
    Alias("csiso2022jp", "iso-2022-jp"),

    // Korean.
    Page("euc-kr", 949),
    Alias("cseuckr", "euc-kr"),
    Page("ks_c_5601-1987", 949),
    Alias("iso-ir-149", "ks_c_5601-1987"),
    Alias("csksc56011987", "ks_c_5601-1987"),
    Alias("cp949", "ks_c_5601-1987"),

    // Chinese.
    Page("gb2312", 936),
    Alias("euc-cn", "gb2312"),
    Alias("chinese", "gb2312"),
    Alias("csgb2312", "gb2312"),
    Alias("gb_2312-80", "gb2312"),
    Alias("iso-ir-58", "gb2312"),
    Alias("csiso58gb231280", "gb2312"),
    Page("gbk", 936),
    Alias("cp936", "gbk"),
    Alias("x-gbk", "gbk"),
    Alias("windows-936", "gbk"),
    Page("gb18030", 54936),
    Page("big5", 950),
    Alias("cn-big5", "big5"),
    Alias("csbig5", "big5"),
    Alias("x-x-big5", "big5"),
    Alias("cp950", "big5"),
};

}  // namespace

// The span views a static constexpr array, so it stays valid for the program's lifetime.
std::span<const MimeCharsetKey> MimeCharsetDatabase() { return kDatabase; }

const MimeCharsetKey* FindMimeCharsetKey(std::span<const MimeCharsetKey> db, std::string_view name) {
  // A linear scan in table order that returns the first name equal ignoring ASCII case.
  for (const MimeCharsetKey& key : db)
    if (EqualsNoCase(key.name, name)) return &key;
  return nullptr;
}

uint32_t MimeCharsetCodePage(std::string_view name) { return MimeCharsetCodePage(name, kDatabase); }

uint32_t MimeCharsetCodePage(std::string_view name, std::span<const MimeCharsetKey> db) {
  // Each pass opens one key, so a loop such as a to b to a in a test database ends after
  // kMimeCharsetMaxKeys opens instead of spinning forever.
  for (int opened = 1; opened <= kMimeCharsetMaxKeys; ++opened) {
    const MimeCharsetKey* key = FindMimeCharsetKey(db, name);
    if (!key) return 0;
    // An alias of kMimeAliasBytes (100) bytes or more cannot be read and is treated as none, so
    // the key's own code page is returned, which is 0 for an Alias entry.
    bool readable_alias = !key->alias.empty() && key->alias.size() < kMimeAliasBytes;
    if (!readable_alias) return key->codepage;
    // name now views the database's target string, which outlives the walk.
    name = key->alias;
  }
  // Reached only after the eleventh key opened was still a readable alias.
  return 0;  // the last key allowed was again an alias
}

}  // namespace plat
