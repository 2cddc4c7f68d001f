#!/usr/bin/env python3
"""Reads an XML file with a conforming parser and prints it as one JSON tree, so that a test can
check elements and texts without parsing XML itself:
  {"tag": LOCAL_NAME, "ns": NAMESPACE, "attrs": {...}, "text": TEXT, "children": [...]}
Elements named by --dates NAME,... must hold an RFC 3339 date-time; any that does not, or a file
that is not well-formed XML, makes the exit status 1 with the reason on standard error.

usage: xml_tree.py FILE [--dates NAME,...]"""
import datetime
import json
import re
import sys
import xml.etree.ElementTree as ET

RFC3339 = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})\Z")


def tree(e, dates):
    ns, _, local = e.tag[1:].partition("}") if e.tag.startswith("{") else ("", "", e.tag)
    text = e.text or ""
    if local in dates:
        if not RFC3339.match(text):
            raise ValueError(f"<{local}> is not an RFC 3339 date-time: {text!r}")
        datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    return {"tag": local, "ns": ns, "attrs": dict(e.attrib), "text": text,
            "children": [tree(c, dates) for c in e]}


def main():
    dates = set()
    if len(sys.argv) == 4 and sys.argv[2] == "--dates":
        dates = set(sys.argv[3].split(","))
    try:
        root = ET.parse(sys.argv[1]).getroot()
        print(json.dumps(tree(root, dates)))
    except (ET.ParseError, ValueError) as e:
        print(e, file=sys.stderr)
        sys.exit(1)


main()
