#!/usr/bin/python3
"""Derives "Manrope Tabular" from one Manrope file: the same font whose figures 0-9 are
its own tabular forms (the glyphs its "tnum" feature substitutes), under its own family
name. Qt 6.4 cannot switch OpenType features on per text run, so styles that ask for
tabular figures name this family first.

Usage: make_tabular_manrope.py <Manrope-Weight.ttf> <ManropeTabular-Weight.ttf>
Needs Debian's python3-fonttools."""

import sys

from fontTools.ttLib import TTFont

FAMILY = "Manrope"
TABULAR = "Manrope Tabular"


def tabular_forms(font):
    """Maps each figure's glyph to the glyph the font's "tnum" feature gives it."""
    gsub = font["GSUB"].table
    forms = {}
    for record in gsub.FeatureList.FeatureRecord:
        if record.FeatureTag != "tnum":
            continue
        for index in record.Feature.LookupListIndex:
            lookup = gsub.LookupList.Lookup[index]
            if lookup.LookupType != 1:
                continue
            for sub in lookup.SubTable:
                forms.update(getattr(sub, "mapping", {}) or {})
    return forms


def main(source, target):
    font = TTFont(source)
    forms = tabular_forms(font)
    tabular = set(forms.values())
    digits = [ord(str(d)) for d in range(10)]
    for table in font["cmap"].tables:
        if not table.isUnicode():
            continue
        for cp in digits:
            glyph = table.cmap.get(cp)
            if glyph in tabular:
                continue  # subtables may share one mapping
            if glyph is None or glyph not in forms:
                sys.exit(f"{source}: no tabular form for U+{cp:04X}")
            table.cmap[cp] = forms[glyph]
    advances = {font["hmtx"][font.getBestCmap()[cp]][0] for cp in digits}
    if len(advances) != 1:
        sys.exit(f"{source}: tabular figures differ in advance: {sorted(advances)}")
    for record in font["name"].names:
        if record.nameID in (1, 3, 4, 6, 16, 18, 21):
            text = record.toUnicode()
            if record.nameID == 6:
                text = text.replace(FAMILY, TABULAR.replace(" ", ""), 1)
            else:
                text = text.replace(FAMILY, TABULAR, 1)
            record.string = text
    font.save(target)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
