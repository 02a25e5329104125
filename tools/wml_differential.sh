#!/usr/bin/env bash
# Differential check of the WML compiler: compiles the same inputs with a
# saved wml_output_dump (an older build) and with the current one and
# compares every output's length and hash. The inputs are the fuzz corpus,
# the decks of the test folders and the benchmark, and N mutated copies of
# them (characters that matter to the markup inserted, deleted and
# duplicated at random, with a fixed seed).
#
#   tools/wml_differential.sh OLD_DUMP [NEW_DUMP] [--variants N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
old=$1; shift
new=$root/build/bin/wml_output_dump
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then new=$1; shift; fi
variants=20000
[ "${1:-}" = --variants ] && variants=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/in"
i=0
for f in "$root"/tests/fuzz/corpus/wml_compile_fuzz/* $(find "$root/tests" "$root/tools/demo" -name '*.wml' 2>/dev/null); do
  i=$((i + 1)); cp "$f" "$work/in/seed$i"
done
python3 - "$work/in" "$variants" <<'PY'
import os, random, sys
d, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(56)
seeds = [open(os.path.join(d, f), 'rb').read() for f in sorted(os.listdir(d))]
# A portal card of the benchmark's kind, so the variants also start from a deck with every feature.
card = (b'<card id="c1" title="News &amp; Sport" newcontext="false"><onevent type="onenterforward"><refresh>'
        b'<setvar name="page" value="1"/></refresh></onevent><do type="prev" label="Back"><prev/></do>'
        b'<p align="left"><b>Headlines</b><br/><a href="http://www.example.com/news/story.wml?id=1&amp;u=$(user)" '
        b'title="Read">Story: the caf&#233; reopens $$ &#x20AC; &nbsp;</a><br/><select name="topic" title="Topic">'
        b'<option value="world">World</option><option value="weather" onpick="#c0">Weather</option></select>'
        b'<input name="q" type="text" maxlength="20" emptyok="true"/><anchor title="Search">Search<go '
        b'href="http://www.example.com/search.wml" method="post"><postfield name="q" value="$(q:escape)"/></go>'
        b'</anchor><!-- note --><![CDATA[ raw <text> ]]><custom attr="x" other=\'y\'>z</custom></p></card>')
seeds.append(b'<?xml version="1.0" encoding="iso-8859-1"?>\n<!DOCTYPE wml PUBLIC "-//WAPFORUM//DTD WML 1.1//EN" '
             b'"x"><wml><head><meta http-equiv="Cache-Control" content="max-age=60"/></head>' + card * 3 + b'</wml>')
pieces = [b'<', b'>', b'/', b'"', b"'", b'&', b';', b'$', b'$(', b')', b'=', b' ', b'\n', b'<!--', b'-->',
          b'<![CDATA[', b']]>', b'&amp;', b'&#233;', b'\xe9', b'\xc3\xa9', b'wml', b'</p>', b'<br/>', b':e']
for k in range(n):
    data = bytearray(rng.choice(seeds))
    for _ in range(rng.randint(1, 8)):
        op = rng.random()
        pos = rng.randint(0, len(data))
        if op < 0.4:
            data[pos:pos] = rng.choice(pieces)
        elif op < 0.7 and data:
            del data[pos:pos + rng.randint(1, 6)]
        elif data:
            end = min(len(data), pos + rng.randint(1, 40))
            data[pos:pos] = data[pos:end]
    open(os.path.join(d, 'variant%d' % k), 'wb').write(bytes(data))
PY
ls "$work/in" | sed "s#^#$work/in/#" | xargs -n 200 "$old" > "$work/old.txt"
ls "$work/in" | sed "s#^#$work/in/#" | xargs -n 200 "$new" > "$work/new.txt"
inputs=$(ls "$work/in" | wc -l)
lines=$(wc -l < "$work/old.txt")
if ! diff -q "$work/old.txt" "$work/new.txt" > /dev/null; then
  diff "$work/old.txt" "$work/new.txt" | head -20
  echo "DIFFERENT: the two builds disagree (first differences above)"
  exit 1
fi
echo "same output: $inputs inputs, $lines compilations"
