"""The lower case that `oc` matches typed names in, against the interpreter's
own str.lower(): the full mapping, with the capital sigma's final form judged
by the Unicode properties Cased and Case_Ignorable."""

import unicodedata

import pytest

probe = pytest.importorskip("_ostrel_zurud_probe")

# Cased without being an upper, lower or title case letter.
CASED = ["\u24b6", "\u00aa", "\u00ba", "\u2160", "\U0001f130"]
# Case-ignorable without being a mark, format character, modifier letter or modifier symbol.
IGNORABLE = ["'", ".", ":", "\u00b7", "\u2019", "\u2018", "\u0387", "\u055f", "\u05f4", "\u2024", "\u2027",
             "\ufe13", "\ufe52", "\ufe55", "\uff07", "\uff0e", "\uff1a"]
# Neither: punctuation that looks like the ignorable ones, a letter without case, a digit.
NEITHER = ["\u201c", "\u00bf", "\u05d0", "7", "-"]


def first_difference(got, want):
    at = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w), min(len(got), len(want)))
    return f"at {at}: got {got[at - 8:at + 8]!r}, want {want[at - 8:at + 8]!r}"


@pytest.mark.parametrize("c", CASED + IGNORABLE + NEITHER, ids=lambda c: f"U+{ord(c):04X}")
def test_the_sigma_beside_a_character_folds_as_python_lowers_it(c):
    words = [c, c + "\u03a3", "\u0391" + c + "\u03a3", "\u0391\u03a3" + c, "\u0391\u03a3" + c + "\u0392",
             "\u0391" + c + c + "\u03a3" + c + c]
    assert [probe.lower_case(w) for w in words] == [w.lower() for w in words]


def test_familiar_words():
    words = ["ACME", "\u039f\u0394\u039f\u03a3", "\u039f\u0394\u039f\u03a3.", "\u03a3\u0391", "\u03a3",
             "\u0130STANBUL", "\u00c9COLE", "\u1f88", "\u039f\u0394\u039f\u03a3 \u039f\u0394\u039f\u03a3",
             "\u0391\u0301\u03a3", "\u0391\u03a3\u0301"]
    assert [probe.lower_case(w) for w in words] == [w.lower() for w in words]


@pytest.mark.skipif(unicodedata.unidata_version != "15.1.0",
                    reason="the folding follows Unicode 15.1, this interpreter another version")
@pytest.mark.parametrize("shape", ["{}", "{}\u03a3", "A{}\u03a3", "A\u03a3{}", "A\u03a3{}a"])
def test_every_character_folds_as_python_lowers_it(shape):
    # A space, neither cased nor case-ignorable, keeps each piece's context its own.
    for start in range(0, 0x110000, 0x10000):
        text = " ".join(shape.format(chr(c)) for c in range(start, start + 0x10000) if not 0xD800 <= c <= 0xDFFF)
        got, want = probe.lower_case(text), text.lower()
        assert got == want, first_difference(got, want)
