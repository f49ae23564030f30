#!/usr/bin/env python3
"""Reads a ZIP file with Python's zipfile and prints its entries as JSON lines.

The first line is {"bad": <first entry failing its CRC check or null>}; then one line per
entry, in archive order: {"name", "base64", "compress_type", "flag_bits"}.
"""
import base64
import json
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as archive:
    print(json.dumps({"bad": archive.testzip()}))
    for info in archive.infolist():
        data = archive.read(info)
        print(json.dumps({"name": info.filename, "base64": base64.b64encode(data).decode("ascii"),
                          "compress_type": info.compress_type, "flag_bits": info.flag_bits}))
