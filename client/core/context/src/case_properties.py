"""Writes case_properties.hpp: the Unicode properties Cased and Case_Ignorable
as ranges of code points, for the final sigma of the name folding.

utf8proc gives neither property, and the Unicode version of the folding is
that of the interpreter this runs on, which must be 15.1 (Python 3.13):

    python3.13 client/core/context/src/case_properties.py

Python's unicodedata does not name the two properties either, but str.lower()
is built on them (a capital sigma is final when a cased character stands
before it and none after, looking through case-ignorable ones), and so is
str.islower()/isupper() on the properties Lowercase and Uppercase that Cased
is made of. The properties are read back from those, and checked against
their definitions in the Unicode standard (UAX #44, DerivedCoreProperties)
as far as unicodedata reaches.
"""

import os
import sys
import unicodedata

VERSION = "15.1.0"
SIGMA, FINAL, SMALL = "\u03a3", "\u03c2", "\u03c3"

# Word_Break MidLetter, MidNumLet and Single_Quote (Unicode 15.1), the part of
# Case_Ignorable that the general categories do not give.
WORD_BREAK_MID = {0x0027, 0x002E, 0x003A, 0x00B7, 0x0387, 0x055F, 0x05F4, 0x2018, 0x2019, 0x2024, 0x2027,
                  0xFE13, 0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A}


def scalars():
    return (cp for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF)


def properties():
    cased, ignorable = set(), set()
    for cp in scalars():
        c = chr(cp)
        if c.islower() or c.isupper() or unicodedata.category(c) == "Lt":
            cased.add(cp)
        if c in (SIGMA, FINAL, SMALL):
            continue  # cased letters, which the probe below would misread
        # c + Σ ends in ς when c is cased and not case-ignorable; A + c + Σ
        # also when c is case-ignorable, since A is then looked at.
        alone = (c + SIGMA).lower()[-1] == FINAL
        after_a = ("A" + c + SIGMA).lower()[-1] == FINAL
        if after_a and not alone:
            ignorable.add(cp)
        elif alone != (cp in cased) or after_a != (cp in cased):
            sys.exit(f"U+{cp:04X}: str.lower() and str.islower()/isupper() disagree on Cased")
    return cased, ignorable


def check(cased, ignorable):
    letters = {cp for cp in scalars() if unicodedata.category(chr(cp)) in ("Lu", "Ll", "Lt")}
    if not letters <= cased:
        sys.exit("a letter with case is not Cased")
    categories = {"Mn", "Me", "Cf", "Lm", "Sk"}
    derived = {cp for cp in scalars() if unicodedata.category(chr(cp)) in categories} | WORD_BREAK_MID
    if derived != ignorable:
        odd = sorted(derived ^ ignorable)[:10]
        sys.exit("Case_Ignorable read from str.lower() is not its definition: " + " ".join(f"U+{cp:04X}" for cp in odd))


def ranges(points):
    out = []
    for cp in sorted(points):
        if out and out[-1][1] == cp - 1:
            out[-1][1] = cp
        else:
            out.append([cp, cp])
    return out


def table(name, points):
    cells = [f"{{0x{a:04X}, 0x{b:04X}}}," for a, b in ranges(points)]
    lines, line = [], "   "
    for cell in cells:
        if len(line) + 1 + len(cell) > 120:
            lines.append(line)
            line = "   "
        line += " " + cell
    lines.append(line)
    return (f"inline constexpr std::pair<char32_t, char32_t> {name}[] = {{\n" + "\n".join(lines) + "\n};\n")


def main():
    if unicodedata.unidata_version != VERSION:
        sys.exit(f"this interpreter has Unicode {unicodedata.unidata_version}, the table is made from {VERSION}")
    cased, ignorable = properties()
    check(cased, ignorable)
    text = (
        "#pragma once\n"
        f"// Made by case_properties.py from Unicode {VERSION}; do not edit. The\n"
        "// properties Cased and Case_Ignorable as sorted ranges of code points.\n"
        "\n"
        "#include <utility>\n"
        "\n"
        "namespace client_core::context::case_properties {\n"
        "\n"
        f"// Cased: {len(cased)} code points.\n"
        + table("kCased", cased)
        + "\n"
        f"// Case_Ignorable: {len(ignorable)} code points.\n"
        + table("kCaseIgnorable", ignorable)
        + "\n"
        "}  // namespace client_core::context::case_properties\n"
    )
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "case_properties.hpp"), "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
