#!/usr/bin/env python3
"""Lists the TOLVA.INI keys that the gateway's sources read, found by scanning
the settings readers, and checks that a sample settings file names each one.

  tools/settings_keys.py                    the keys, one a line
  tools/settings_keys.py --check FILE       exit 1 naming every key FILE lacks

A key counts as named when FILE holds a line "Key=" or "; Key=" (commented
out). Numbered list keys (IncludeMSISDNForDomain1, 2, ...; RadiusForward1 to
50; AddressPool1, ...) are looked for with their first number. The readers
are found by their shape, not by a list kept by hand:
  - a reader call whose first argument is the parsed file and whose key is a
    literal: Raw(ini, "Debug"), YesNo(ini, kSection, "DeChunkPost", ...);
  - ini.Get(section, "Key", ...) and IniRead(path, "TOLVA", "Key", ...);
  - key constants and key tables: kBlockedHostKey = "BlockedHost",
    kPortKeys[...] = {"HttpProxyPort", ...};
  - keys formatted with a number: "RadiusForward%u".
"""
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
# Folders of programs that read TOLVA.INI (those not yet present are skipped).
SOURCE_DIRS = ["gateway", "logindexer"]

KEY = r'"([A-Z][A-Za-z0-9]*)"'
PATTERNS = [
    # Reader(ini, ["section" | kSection,] "Key"
    (re.compile(r'\b\w+\(\s*ini\s*,\s*(?:(?:k\w*Section|"[A-Za-z0-9]+")\s*,\s*)?' + KEY), False),
    # ini.Get(section, "Key" / IniRead(path, "TOLVA", "Key"
    (re.compile(r'\bini\.Get\(\s*[\w"]+\s*,\s*' + KEY), False),
    (re.compile(r'\bIniRead\([^,]+,\s*"[A-Za-z0-9]+"\s*,\s*' + KEY), False),
    # kSomethingKey = "Name" (a numbered list: Name1, Name2, ...)
    (re.compile(r'\bk\w*Key\s*=\s*' + KEY), True),
    # "Name%u" formatted into a key
    (re.compile(r'"([A-Z][A-Za-z0-9]*)%u"'), True),
]
# kSomethingKeys[...] = {"A", "B"}
TABLE = re.compile(r'\bk\w*Keys\s*\[[^\]]*\]\s*=\s*\{([^}]*)\}')
# Keys every scan must find: a scan that misses them has lost its readers.
KNOWN = ["Debug", "HttpProxyPort", "ICAPServerPort", "SkipRadiusReload", "RadiusForward1",
         "MM1SendReqLimit", "EnableRadius", "EnableCookies", "BindWildcardIP", "IncludeMSISDNForDomain1"]


def source_files():
    for folder in SOURCE_DIRS:
        top = os.path.join(ROOT, folder)
        for base, _, names in os.walk(top):
            for name in names:
                if name.endswith((".cpp", ".h")):
                    yield os.path.join(base, name)


def scan():
    keys = set()
    for path in source_files():
        with open(path, encoding="latin-1") as f:
            text = f.read()
        for pattern, numbered in PATTERNS:
            for m in pattern.finditer(text):
                keys.add(m.group(1) + ("1" if numbered else ""))
        for m in TABLE.finditer(text):
            keys.update(re.findall(KEY, m.group(1)))
    return keys


def named_in(path):
    named = set()
    with open(path, "rb") as f:
        for line in f.read().decode("latin-1").splitlines():
            m = re.match(r"\s*;?\s*([A-Za-z][A-Za-z0-9]*)\s*=", line)
            if m:
                named.add(m.group(1).lower())
    return named


def main(argv):
    keys = scan()
    missing_known = [k for k in KNOWN if k not in keys]
    if missing_known:
        sys.stderr.write("settings_keys: the scan no longer finds %s: update its patterns\n"
                         % ", ".join(missing_known))
        return 2
    if len(argv) == 3 and argv[1] == "--check":
        named = named_in(argv[2])
        missing = sorted(k for k in keys if k.lower() not in named)
        if missing:
            sys.stderr.write("%s does not name these keys the gateway reads: %s\n"
                             % (argv[2], ", ".join(missing)))
            return 1
        print("%s names all %d keys the gateway reads" % (argv[2], len(keys)))
        return 0
    if len(argv) != 1:
        sys.stderr.write(__doc__)
        return 2
    for key in sorted(keys, key=str.lower):
        print(key)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
