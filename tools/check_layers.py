#!/usr/bin/env python3
"""Checks that the dependencies between the source folders point down only.

Each folder may include headers of the folders listed for it (and its own);
any other "#include" of a project header is reported with its file and line.
The rules themselves must not let two folders include each other, directly
or through others.
Exit status 0 when every include is allowed, 1 otherwise.
"""
import os
import re
import sys

# folder -> the project folders its files may include, besides its own. The
# TLS entry points and the build profile are declared in gateway/core; the TLS
# variants implement them on top of the core, so nothing below the program
# entry includes a variant.
ALLOWED = {
    "platform": [],
    # The WTLS layer stands alone: nothing of the gateway, not even platform/.
    "cwtls": [],
    # The service host is a program of its own over the platform layer.
    "platform/servicehost": ["platform"],
    "gateway/core": ["platform"],
    "gateway/variants": ["platform", "gateway/core"],
    "gateway/compilers/wml": ["platform", "gateway/core"],
    "gateway/compilers/wmlscript": [],
    # The gateway's door into the WMLScript library: the library itself, and the
    # debug log, heap and character sets below it, its lines through the WML
    # compiler's debug sink.
    "gateway/compilers/wmls": ["platform", "gateway/core", "gateway/compilers/wml",
                               "gateway/compilers/wmlscript"],
    "gateway/identity": ["platform", "gateway/core"],
    "gateway/wap": ["platform", "gateway/core", "gateway/identity", "gateway/compilers"],
    "gateway/proxy": ["platform", "gateway/core", "gateway/identity", "gateway/compilers"],
    "gateway/app": ["platform", "gateway"],
    # The control panel shares nothing with the gateway but the platform layer.
    "panel": ["platform"],
    "panel/app": ["platform", "panel"],
    # The log indexer is a program of its own: it shares only the platform
    # layer with the gateway.
    "logindexer": ["platform"],
}

# Path prefixes whose files may include the WTLS layer: the TLS variant and
# the WTLS glue files of gateway/wap/. No other file includes cwtls/.
CWTLS_USERS = ["gateway/variants/tls_openssl/", "gateway/wap/wtls_"]


def covers(allowed, folder):
    """True when the allowed entry names folder or a folder above it."""
    return folder == allowed or folder.startswith(allowed + "/")


def cycles():
    """Pairs of folders of ALLOWED that may include each other, directly or
    through others: such a circle would let the layers grow into one."""
    reach = {f: {a for a in ALLOWED if a != f and any(covers(x, a) for x in ALLOWED[f])} for f in ALLOWED}
    changed = True
    while changed:
        changed = False
        for f in ALLOWED:
            more = set().union(*(reach[g] for g in reach[f])) - reach[f] if reach[f] else set()
            if more:
                reach[f] |= more
                changed = True
    return sorted("%s <-> %s" % (f, g) for f in ALLOWED for g in reach[f] if f < g and f in reach[g])


INCLUDE = re.compile(r'^\s*#\s*include\s+"((?:platform|gateway|cwtls|panel|logindexer)/[^"]+)"')


def folder_of(path):
    """The longest folder of ALLOWED that holds path, or None."""
    best = None
    for folder in ALLOWED:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def main():
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    faults = ["rules allow a circle: " + c for c in cycles()]
    for top in ("platform", "gateway", "cwtls", "panel", "logindexer"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if not name.endswith((".h", ".cpp", ".c", ".y", ".l")):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), root)
                folder = folder_of(path)
                if folder is None:
                    continue
                allowed = [folder] + ALLOWED[folder]
                if any(path.startswith(u) for u in CWTLS_USERS):
                    allowed.append("cwtls")
                with open(os.path.join(root, path), encoding="latin-1") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and not any(m.group(1).startswith(a + "/") for a in allowed):
                            faults.append("%s:%d: includes %s" % (path, number, m.group(1)))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
