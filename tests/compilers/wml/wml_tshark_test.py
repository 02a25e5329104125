#!/usr/bin/env python3
"""Independent decode of compiled decks: wmlc compiles each deck, the output
goes into a WSP Reply datagram (UDP port 9200) in a pcap file, and tshark's
WBXML dissector decodes it. The element and attribute names, attribute values
and texts tshark shows must be those of the source deck (read with Python's
XML parser), and tshark must mark nothing malformed.

Run by CTest with KAVRIX_BIN_DIR set to the programs folder; exits 77 (skipped)
when tshark is not installed."""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

BIN_DIR = os.environ.get("KAVRIX_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../../build/bin"))
WMLC = os.path.join(BIN_DIR, "wmlc")
TSHARK = shutil.which("tshark")

RICH_DECK = """<?xml version="1.0" encoding="iso-8859-1"?>
<!DOCTYPE wml PUBLIC "-//WAPFORUM//DTD WML 1.3//EN" "http://www.wapforum.org/DTD/wml13.dtd">
<wml>
<head><access domain="example.com" path="/"/><meta http-equiv="Cache-Control" content="max-age=0"/></head>
<template><do type="prev" label="Back"><prev/></do></template>
<card id="c1" title="Caf&#233; &amp; more" newcontext="true" onenterforward="#c2">
<onevent type="ontimer"><go href="#c2" method="post"><postfield name="a" value="$(x:escape)"/><setvar name="y" value="z"/></go></onevent>
<timer value="100"/>
<p mode="nowrap" align="center">Name: <input name="user" type="text" maxlength="12" emptyok="true"/>
<select name="s" multiple="false"><optgroup title="Numbers"><option value="one">One</option><option value="two" onpick="#c2">Two</option></optgroup></select>
<img src="https://img.example.com/x.wbmp" alt="pic" width="10" height="10" localsrc="icon"/>
<table columns="2" align="LC"><tr><td>a</td><td><em>b</em></td></tr></table>
<fieldset title="f"><big>B</big><small>s</small><strong>S</strong><i>i</i><u>u</u><b>bold</b></fieldset>
<anchor title="go">Go<go href="http://www.example.net/a?b=$(v)" sendreferer="true"/></anchor>
<a href="https://secure.example.org/" accesskey="1">Secure</a> costs $$5
</p>
<pre xml:space="preserve">pre text</pre>
<do type="options" label="Menu" name="m"><refresh><setvar name="r" value="1"/></refresh></do>
<do type="accept"><noop/></do>
</card>
<card id="c2" title="Caf&#233; &amp; more"><p>$(name:unesc) and $x $(y:noesc)<br/>Caf&#233; &amp; more</p></card>
</wml>
"""

LITERAL_DECK = """<?xml version="1.0"?>
<wml>
<card id="one" title="Repeated title">
<p><blink data-x="1" color="red">literal text</blink> <marquee>scroll</marquee></p>
<p>Repeated title and Repeated title again</p>
</card>
<card id="two" title="Repeated title" onclick="javascript:void(0)">
<p>Third $(v) <a href="http://www.example.com/index.wml">www</a></p>
</card>
</wml>
"""

SIMPLE_DECK = """<wml><card id="main" title="Level"><p align="left">Hello <b>World</b><br/>
<a href="http://example.com/">Home</a></p></card></wml>"""


def wsp_reply_pcap(body, path):
    """One Ethernet/IPv4/UDP frame from port 9200 holding a connectionless WSP
    Reply: TID, PDU type 0x04, status 200 (0x20), headers length 1, content
    type application/vnd.wap.wmlc (0x94), then the body."""
    pdu = bytes([0x01, 0x04, 0x20, 0x01, 0x94]) + body
    udp = struct.pack(">HHHH", 9200, 49152, 8 + len(pdu), 0) + pdu
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0,
                     bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
    total = sum(struct.unpack(">10H", ip))
    total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    ip = ip[:10] + struct.pack(">H", ~total & 0xFFFF) + ip[12:]
    frame = b"\x00" * 12 + b"\x08\x00" + ip + udp
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        f.write(struct.pack("<IIII", 0, 0, len(frame), len(frame)))
        f.write(frame)


def normalise(text):
    text = re.sub(r"\$\(?([A-Za-z0-9_]+)(?::[A-Za-z]+)?\)?", r"$(\1)", text)
    return " ".join(text.split())


class Node:
    def __init__(self, name):
        self.name = name
        self.attrs = {}
        self.children = []  # Node or str

    def canonical(self):
        out = "<" + self.name
        for key in sorted(self.attrs):
            out += " %s=[%s]" % (key, self.attrs[key])
        out += ">"
        pending = ""
        for child in self.children:
            if isinstance(child, str):
                pending += child
                continue
            if normalise(pending):
                out += normalise(pending)
            pending = ""
            out += child.canonical()
        if normalise(pending):
            out += normalise(pending)
        return out + "</" + self.name + ">"


def source_tree(deck):
    """The deck as the compiler should keep it: meta elements left out,
    variables in one form, "$$" as one dollar."""
    def convert(element):
        node = Node(element.tag)
        for key, value in element.attrib.items():
            key = key.replace("{http://www.w3.org/XML/1998/namespace}", "xml:")
            node.attrs[key] = normalise(value.replace("$$", "$"))
        if element.text:
            node.children.append(element.text.replace("$$", "$"))
        for child in element:
            if child.tag != "meta":
                node.children.append(convert(child))
            if child.tail:
                node.children.append(child.tail.replace("$$", "$"))
        return node
    return convert(ET.fromstring(deck.encode("iso-8859-1") if "iso-8859-1" in deck else deck.encode()))


VARIABLE = re.compile(r"^Variable substitution - [a-z ]+: '(.*)'\)?$")


def decoded_tree(tshark_text):
    """Rebuilds the element tree from the Rendering column of tshark's
    WBXML data representation."""
    lines = tshark_text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.rstrip().endswith("| Rendering"))
    root = Node("#document")
    stack = [root]
    attr = None          # name of the attribute being read
    in_attributes = False
    for line in lines[start + 1:]:
        if "|" not in line:
            break
        item = line.rsplit("|", 1)[1].strip()
        variable = VARIABLE.match(item)
        if in_attributes:
            element = stack[-1]
            if item == ">":
                in_attributes = False
            elif item == "/>":
                in_attributes = False
                stack.pop()
            elif item.startswith("<") and item.endswith(" />"):
                attr = item[1:-3]
                element.attrs[attr] = ""
            elif item.startswith("'"):
                element.attrs[attr] += item[1:-1]
            elif variable:
                element.attrs[attr] += "$(%s)" % variable.group(1)
            else:
                match = re.match(r"^([^=]+)=(?:'(.*)')?$", item)
                assert match, "unexpected attribute line: " + item
                attr = match.group(1)
                element.attrs[attr] = match.group(2) or ""
            continue
        if item.startswith("</"):
            stack.pop()
        elif item.startswith("<"):
            if item.endswith(" />"):
                stack[-1].children.append(Node(item[1:-3]))
            elif item.endswith(">"):
                node = Node(item[1:-1])
                stack[-1].children.append(node)
                stack.append(node)
            else:
                node = Node(item[1:])
                stack[-1].children.append(node)
                stack.append(node)
                in_attributes = True
        elif item.startswith("'"):
            stack[-1].children.append(item[1:-1])
        elif variable:
            stack[-1].children.append("$(%s)" % variable.group(1))
        else:
            raise AssertionError("unexpected line: " + item)

    def fix(node):
        for key in node.attrs:
            node.attrs[key] = normalise(node.attrs[key])
        for child in node.children:
            if isinstance(child, Node):
                fix(child)
    elements = [c for c in root.children if isinstance(c, Node)]
    assert len(elements) == 1, "one root element expected"
    fix(elements[0])
    return elements[0]


class WmlTsharkDecode(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="wmlc-tshark-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def compile(self, deck_bytes, level=3):
        source = os.path.join(self.dir, "deck.wml")
        output = os.path.join(self.dir, "deck.wmlc")
        with open(source, "wb") as f:
            f.write(deck_bytes)
        result = subprocess.run([WMLC, "--level=%d" % level, source, output],
                                capture_output=True, text=True, check=True)
        with open(output, "rb") as f:
            body = f.read()
        self.assertEqual(result.stdout.strip(), "length=%d" % len(body))
        self.assertGreater(len(body), 4)
        return body

    def decode(self, body):
        capture = os.path.join(self.dir, "reply.pcap")
        wsp_reply_pcap(body, capture)
        env = dict(os.environ, HOME=self.dir, LC_ALL="C.UTF-8")
        result = subprocess.run([TSHARK, "-n", "-r", capture, "-V", "-O", "wbxml"],
                                capture_output=True, env=env, check=True)
        text = result.stdout.decode("utf-8")
        self.assertIn("WAP Binary XML", text)
        self.assertNotIn("Malformed", text)
        self.assertNotIn("Expert Info", text)
        self.assertNotIn("[Error", text)
        return text

    def check_deck(self, deck, level=3):
        raw = deck.encode("iso-8859-1") if "iso-8859-1" in deck else deck.encode()
        text = self.decode(self.compile(raw, level))
        self.assertEqual(decoded_tree(text).canonical(), source_tree(deck).canonical())
        return text

    def test_rich_deck_with_most_tokens(self):
        text = self.check_deck(RICH_DECK)
        self.assertIn("Version: 1.3 (0x03)", text)
        self.assertIn("WML 1.3", text)
        self.assertIn("Character Set: UTF-8 (106)", text)
        self.assertIn("Café & more", text)

    def test_literals_string_table_and_str_t(self):
        text = self.check_deck(LITERAL_DECK)
        for entry in ("'blink'", "'data-x'", "'marquee'", "'onclick'", "'Repeated title'", "'v'"):
            self.assertIn(entry, text)
        self.assertIn("STR_T", text)
        self.assertIn("LITERAL", text)

    def test_every_level(self):
        for level, version, name in ((1, "1.1", "WML 1.1"), (2, "1.2", "WML 1.2"), (4, "1.3", "WML 1.3")):
            with self.subTest(level=level):
                text = self.check_deck(SIMPLE_DECK, level)
                self.assertIn("Version: %s" % version, text)
                self.assertIn(name, text)

    def test_utf16_deck(self):
        deck = SIMPLE_DECK.replace("Hello", "H\u00e9llo \u20ac")
        body = self.compile(b"\xff\xfe" + deck.encode("utf-16-le"))
        text = self.decode(body)
        self.assertEqual(decoded_tree(text).canonical(), source_tree(deck).canonical())


if __name__ == "__main__":
    if not TSHARK:
        print("tshark is not installed: skipped")
        sys.exit(77)
    unittest.main()
