#!/usr/bin/env python3
"""Writes, for each named interface of the SDK's WebView2.h, the names of its
vtable's slots in order, so that the stand-in can say which method it was
asked for and does not model.

Usage: vtable_names.py <WebView2.h> <output.h> <interface>...
"""
import re
import sys

header, output, *interfaces = sys.argv[1:]
text = open(header, encoding="utf-8").read()
lines = ["// Generated from WebView2.h by vtable_names.py.", "#pragma once", ""]
for name in interfaces:
    body = re.search(r"typedef struct %sVtbl\s*\{(.*?)END_INTERFACE" % re.escape(name), text, re.S)
    if not body:
        sys.exit("vtable_names: no %sVtbl in %s" % (name, header))
    slots = re.findall(r"STDMETHODCALLTYPE \*(\w+) \)", body.group(1))
    lines.append("inline constexpr const char* %s_slots[] = {%s};" % (name, ", ".join('"%s"' % s for s in slots)))
open(output, "w", encoding="utf-8").write("\n".join(lines) + "\n")
