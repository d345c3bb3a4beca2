#!/usr/bin/python3
# Writes "weight_axis.ttf": a tiny variable font (family "Ombrix Weight Test")
# with one `wght` axis from 100 to 700 (default 400) and the glyphs .notdef,
# space and "I", whose stem widens with the weight. The text engine tests
# open it to check how a requested weight lands on the axis.
# Needs python3-fonttools: /usr/bin/python3 render/testdata/make_weight_font.py
import os
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen


def box(x0, y0, x1, y1):
    pen = TTGlyphPen(None)
    pen.moveTo((x0, y0))
    pen.lineTo((x0, y1))
    pen.lineTo((x1, y1))
    pen.lineTo((x1, y0))
    pen.closePath()
    return pen.glyph()


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "weight_axis.ttf")
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder([".notdef", "space", "I"])
    fb.setupCharacterMap({0x20: "space", 0x49: "I"})
    empty = TTGlyphPen(None).glyph()
    fb.setupGlyf({".notdef": box(50, 0, 450, 700), "space": empty, "I": box(200, 0, 300, 700)})
    fb.setupHorizontalMetrics({".notdef": (500, 50), "space": (250, 0), "I": (500, 200)})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Ombrix Weight Test", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    fb.setupFvar(axes=[("wght", 100, 400, 700, "Weight")], instances=[])
    # At the heaviest end the stem of "I" is 100 units wider on the right.
    from fontTools.ttLib.tables.TupleVariation import TupleVariation
    deltas = [(0, 0), (0, 0), (100, 0), (100, 0), (0, 0), (0, 0), (0, 0), (0, 0)]
    fb.setupGvar({"I": [TupleVariation({"wght": (0, 1.0, 1.0)}, deltas)]})
    fb.save(out)


if __name__ == "__main__":
    main()
