#!/usr/bin/env python3
"""Generate src/base/unicode_data.h and src/base/unicode_data.cpp.

The program's text rules (case mapping, decimal digits, printability) must
behave exactly like the string methods of CPython 3.11 (Unicode 14.0), while
the product links no Unicode library. This script reads the running
interpreter's Unicode database and string methods and writes compact range
tables that src/base/text.cpp searches with binary search.

How to regenerate (from the repository root):

    python3 tools/gen_unicode_tables.py

It refuses to run on an interpreter whose Unicode version differs from the
expected one (change EXPECTED_UNICODE on purpose when moving to a new
version, then rebuild and run tests/base). It also checks the fixed white-space
and line-break sets hard-coded in src/base/text.cpp against the interpreter,
and fails loudly if they differ.

Tables written:
  lower / upper        single code point mappings as runs (first, last, step,
                       delta) plus the multi-code-point ("special") mappings
  cased, case-ignorable  the two properties of the final-sigma rule
  printable            ranges of printable code points (str.isprintable)
  digit zeros          the first code point of every run of ten Nd digits
"""

import os
import sys
import unicodedata

EXPECTED_UNICODE = "14.0.0"
MAX_CP = 0x110000
SURROGATES = range(0xD800, 0xE000)

# Must equal the sets hard-coded in src/base/text.cpp.
SPACE_SET = ([0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x85, 0xA0, 0x1680]
             + list(range(0x2000, 0x200B)) + [0x2028, 0x2029, 0x202F, 0x205F, 0x3000])
LINE_BREAK_SET = [0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x85, 0x2028, 0x2029]


def code_points():
    for cp in range(MAX_CP):
        if cp not in SURROGATES:
            yield cp


def check_fixed_sets():
    spaces = [cp for cp in code_points() if chr(cp).isspace()]
    if spaces != SPACE_SET:
        sys.exit("white-space set differs from the interpreter's: %r" % [hex(c) for c in spaces])
    breaks = [cp for cp in code_points() if len(("a" + chr(cp) + "b").splitlines()) == 2]
    if breaks != LINE_BREAK_SET:
        sys.exit("line-break set differs from the interpreter's: %r" % [hex(c) for c in breaks])


def case_tables(method):
    """Single mappings {cp: target} and special mappings {cp: [targets]}."""
    single, special = {}, {}
    for cp in code_points():
        mapped = getattr(chr(cp), method)()
        if mapped == chr(cp):
            continue
        if len(mapped) == 1:
            single[cp] = ord(mapped)
        else:
            if len(mapped) > 3:
                sys.exit("mapping longer than 3 code points: U+%04X" % cp)
            special[cp] = [ord(c) for c in mapped]
    return single, special


def runs_of(single):
    """Groups sorted single mappings into disjoint runs of equal delta with
    step 1 or 2 (case pairs alternate in many blocks)."""
    items = sorted(single.items())
    runs = []
    i = 0
    while i < len(items):
        first, target = items[i]
        delta = target - first
        step = 1
        j = i + 1
        if j < len(items) and items[j][1] - items[j][0] == delta and items[j][0] - first in (1, 2):
            step = items[j][0] - first
            while (j < len(items) and items[j][1] - items[j][0] == delta
                   and items[j][0] - items[j - 1][0] == step):
                j += 1
        runs.append((first, items[j - 1][0], step, delta))
        i = j
    return runs


def ranges_of(predicate):
    ranges = []
    start = None
    for cp in range(MAX_CP + 1):
        inside = cp < MAX_CP and cp not in SURROGATES and predicate(cp)
        if inside and start is None:
            start = cp
        elif not inside and start is not None:
            ranges.append((start, cp - 1))
            start = None
    return ranges


def sigma_properties():
    """Cased and case-ignorable, as the final-sigma rule of str.lower sees
    them. A capital sigma lower-cases to the final form when a cased letter
    precedes it (skipping case-ignorable ones) and none follows it, so:
      (c + SIGMA).lower() ends in the final form  <=> c is cased and not ignorable
      ("a" + c + SIGMA).lower() ends in it        <=> c is ignorable, or the above
    The lookup skips ignorable characters first, so only "cased and not
    ignorable" matters for the cased test."""
    final = "\u03c2"
    cased, ignorable = set(), set()
    for cp in code_points():
        c = chr(cp)
        a = (c + "\u03a3").lower().endswith(final)
        b = ("a" + c + "\u03a3").lower().endswith(final)
        if a:
            cased.add(cp)
        elif b:
            ignorable.add(cp)
    return cased, ignorable


def digit_zeros():
    zeros = []
    for cp in code_points():
        if unicodedata.category(chr(cp)) == "Nd":
            value = unicodedata.decimal(chr(cp))
            if value == 0:
                zeros.append(cp)
            elif not zeros or cp - zeros[-1] != value:
                sys.exit("Nd digit U+%04X is not in a run of ten starting at zero" % cp)
        elif chr(cp).isdecimal():
            sys.exit("decimal character outside Nd: U+%04X" % cp)
    for z in zeros:
        for k in range(10):
            if unicodedata.category(chr(z + k)) != "Nd" or unicodedata.decimal(chr(z + k)) != k:
                sys.exit("incomplete run of digits at U+%04X" % z)
    return zeros


def fmt_cp(cp):
    return "0x%04X" % cp


def emit_runs(name, runs):
    lines = ["const CaseRun %s[] = {" % name]
    for first, last, step, delta in runs:
        lines.append("    {%s, %s, %d, %d}," % (fmt_cp(first), fmt_cp(last), step, delta))
    lines.append("};")
    lines.append("const std::size_t %sCount = sizeof(%s) / sizeof(%s[0]);" % (name, name, name))
    return lines


def emit_special(name, special):
    lines = ["const SpecialCase %s[] = {" % name]
    for cp in sorted(special):
        out = special[cp] + [0] * (3 - len(special[cp]))
        lines.append("    {%s, {%s}, %d}," % (fmt_cp(cp), ", ".join(fmt_cp(c) for c in out), len(special[cp])))
    lines.append("};")
    lines.append("const std::size_t %sCount = sizeof(%s) / sizeof(%s[0]);" % (name, name, name))
    return lines


def emit_ranges(name, ranges):
    lines = ["const Range %s[] = {" % name]
    row = []
    for first, last in ranges:
        row.append("{%s, %s}," % (fmt_cp(first), fmt_cp(last)))
        if len(row) == 4:
            lines.append("    " + " ".join(row))
            row = []
    if row:
        lines.append("    " + " ".join(row))
    lines.append("};")
    lines.append("const std::size_t %sCount = sizeof(%s) / sizeof(%s[0]);" % (name, name, name))
    return lines


def emit_list(name, values):
    lines = ["const char32_t %s[] = {" % name]
    for i in range(0, len(values), 8):
        lines.append("    " + " ".join(fmt_cp(v) + "," for v in values[i:i + 8]))
    lines.append("};")
    lines.append("const std::size_t %sCount = sizeof(%s) / sizeof(%s[0]);" % (name, name, name))
    return lines


HEADER = """\
#pragma once
// Unicode %(version)s tables for the text rules in base/text.h.
// GENERATED by tools/gen_unicode_tables.py -- do not edit by hand; run
// `python3 tools/gen_unicode_tables.py` from the repository root instead.

#include <cstddef>
#include <cstdint>

namespace qv::unicode_data {

// Code points first..last (every step-th one from first) map to cp + delta.
struct CaseRun {
    char32_t first;
    char32_t last;
    std::uint8_t step;
    std::int32_t delta;
};

// A mapping to more than one code point.
struct SpecialCase {
    char32_t cp;
    char32_t out[3];
    std::uint8_t size;
};

// An inclusive range of code points.
struct Range {
    char32_t first;
    char32_t last;
};

// All tables are sorted by code point and their entries do not overlap.
extern const CaseRun kLowerRuns[];
extern const std::size_t kLowerRunsCount;
extern const SpecialCase kLowerSpecial[];
extern const std::size_t kLowerSpecialCount;
extern const CaseRun kUpperRuns[];
extern const std::size_t kUpperRunsCount;
extern const SpecialCase kUpperSpecial[];
extern const std::size_t kUpperSpecialCount;

// Cased (and not case-ignorable) and case-ignorable characters, for the
// final-sigma rule of lower-casing.
extern const Range kCased[];
extern const std::size_t kCasedCount;
extern const Range kCaseIgnorable[];
extern const std::size_t kCaseIgnorableCount;

// Printable characters: all but categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs
// (U+0020 excepted).
extern const Range kPrintable[];
extern const std::size_t kPrintableCount;

// The digit zero of every run of ten decimal digits (category Nd).
extern const char32_t kDigitZeros[];
extern const std::size_t kDigitZerosCount;

}  // namespace qv::unicode_data
"""


def main():
    if unicodedata.unidata_version != EXPECTED_UNICODE:
        sys.exit("expected Unicode %s, this interpreter has %s"
                 % (EXPECTED_UNICODE, unicodedata.unidata_version))
    check_fixed_sets()
    lower_single, lower_special = case_tables("lower")
    upper_single, upper_special = case_tables("upper")
    cased, ignorable = sigma_properties()
    printable = ranges_of(lambda cp: chr(cp).isprintable())
    zeros = digit_zeros()

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_dir = os.path.join(root, "src", "base")

    with open(os.path.join(out_dir, "unicode_data.h"), "w", encoding="utf-8", newline="\n") as f:
        f.write(HEADER % {"version": unicodedata.unidata_version})

    body = [
        "// GENERATED by tools/gen_unicode_tables.py from Unicode %s -- do not edit by hand."
        % unicodedata.unidata_version,
        "",
        '#include "base/unicode_data.h"',
        "",
        "namespace qv::unicode_data {",
        "",
    ]
    body += emit_runs("kLowerRuns", runs_of(lower_single)) + [""]
    body += emit_special("kLowerSpecial", lower_special) + [""]
    body += emit_runs("kUpperRuns", runs_of(upper_single)) + [""]
    body += emit_special("kUpperSpecial", upper_special) + [""]
    body += emit_ranges("kCased", ranges_of(lambda cp: cp in cased)) + [""]
    body += emit_ranges("kCaseIgnorable", ranges_of(lambda cp: cp in ignorable)) + [""]
    body += emit_ranges("kPrintable", printable) + [""]
    body += emit_list("kDigitZeros", zeros) + [""]
    body += ["}  // namespace qv::unicode_data", ""]
    with open(os.path.join(out_dir, "unicode_data.cpp"), "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(body))


if __name__ == "__main__":
    main()
