// The MIME charset database: which charset names the machine knows, which of
// them are aliases of another name and which code page each real charset has.
// It is a built-in, read-only table (nothing to load, no lock, callable from any
// thread) walked the way the database is read: open the key of a name (ASCII
// case-insensitive), follow its AliasForCharset to the next key, and take the
// Codepage of the first key that is not an alias, opening at most 11 keys.
//
// What the table holds (the code page is the one whose conversion reads the
// charset's bytes exactly, so iso-8859-15 is 28605 and not its 1252 family):
//   utf-8 65001, utf-7 65000, utf-16 1200, unicodefffe 1201;
//   windows-1250 .. windows-1258 -> 1250 .. 1258, windows-874 874;
//   iso-8859-1 and us-ascii 1252; iso-8859-2 .. -9 -> 28592 .. 28599,
//   iso-8859-8-i 38598, iso-8859-13 28603, iso-8859-15 28605;
//   koi8-r 20866, koi8-u 21866; ibm437 437, ibm850 850, ibm866 866;
//   shift_jis 932, euc-jp 51932, iso-2022-jp 50220;
//   euc-kr and ks_c_5601-1987 949; gb2312 and gbk 936, gb18030 54936; big5 950.
// Aliases: the usual MIME and IANA names of these charsets, e.g. latin1 ..
// latin5, latin9, l1 .. l9, iso_8859-x, iso-ir-NNN and csisolatinX -> their
// iso-8859-x; cp125x and x-cp125x -> windows-125x; utf8 and unicode-x-x-utf-8
// -> utf-8; utf-16le, unicode, ucs-2 -> utf-16; utf-16be -> unicodefffe;
// x-sjis, sjis, ms_kanji, windows-31j, cp932 -> shift_jis; x-euc-jp -> euc-jp;
// csiso2022jp -> iso-2022-jp; cseuckr -> euc-kr; iso-ir-149, cp949 ->
// ks_c_5601-1987; euc-cn, chinese, csgb2312 -> gb2312; cp936, x-gbk -> gbk;
// cn-big5, csbig5, x-x-big5, cp950 -> big5; koi8, cskoi8r -> koi8-r; cp866 ->
// ibm866; tis-620 -> windows-874; ascii, us -> us-ascii. An alias always names
// a key that has a code page.
// Every other name is unknown and gives code page 0.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace plat {

// One key of the database. A key with a non-empty alias names another key
// (AliasForCharset); otherwise codepage is its Codepage value (0: none).
struct MimeCharsetKey {
  std::string_view name;
  std::string_view alias;
  uint32_t codepage;
};

// Room for AliasForCharset, NUL included: a longer alias cannot be read, and
// the key then counts as one without an alias.
inline constexpr size_t kMimeAliasBytes = 100;
// Keys opened at most while following aliases.
inline constexpr int kMimeCharsetMaxKeys = 11;

// The built-in database, in no particular order; names are unique ignoring case.
std::span<const MimeCharsetKey> MimeCharsetDatabase();

// The key of db named name (ASCII case-insensitive); null when there is none.
const MimeCharsetKey* FindMimeCharsetKey(std::span<const MimeCharsetKey> db, std::string_view name);

// Code page of name by the built-in database, following aliases through at most
// kMimeCharsetMaxKeys keys; 0 when a key is missing, has no code page, or the
// last key allowed is again an alias.
uint32_t MimeCharsetCodePage(std::string_view name);

// The same walk over the given database (tests build their own).
uint32_t MimeCharsetCodePage(std::string_view name, std::span<const MimeCharsetKey> db);

}  // namespace plat
