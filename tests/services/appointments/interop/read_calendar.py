#!/usr/bin/python3
"""Reads a calendar file written by Halvyra with Debian's python3-icalendar and
prints one JSON line per event, so that a test can compare what a calendar
program would see with what was exported."""
import json
import sys

from icalendar import Calendar

with open(sys.argv[1], "rb") as f:
    data = f.read()
# The parser is strict about the content lines it is given; every line must end with CR LF.
assert data.endswith(b"\r\n"), "last line not ended"
assert b"\n" not in data.replace(b"\r\n", b""), "bare line feed"
for line in data.split(b"\r\n"):
    assert len(line) <= 75, "line over 75 octets"
cal = Calendar.from_ical(data)
assert str(cal.get("VERSION")) == "2.0"
for event in cal.walk("VEVENT"):
    start = event.decoded("DTSTART")
    end = event.decoded("DTEND")
    out = {
        "uid": str(event.get("UID")),
        "start": start.isoformat(),
        "end": end.isoformat(),
        "summary": str(event.get("SUMMARY")),
        "location": str(event.get("LOCATION", "")),
        "description": str(event.get("DESCRIPTION", "")),
    }
    print(json.dumps(out, ensure_ascii=False, sort_keys=True))
