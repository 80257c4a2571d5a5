#!/usr/bin/env python3
"""The character classes of reference strings, from gen_unicode_tables.py.

That script generates every Unicode table, the binding's word characters
included; this name stays for callers that load the classes from here, and
running it is running that script:

    python3 tools/gen_ext_unicode.py [--check]

Standard library only.
"""

import importlib.util
import os
import sys


def _load_generator():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gen_unicode_tables.py")
    module_spec = importlib.util.spec_from_file_location("gen_unicode_tables", path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


_generator = _load_generator()
main = _generator.main


def classes():
    """The three classes of reference strings as lists of inclusive ranges:
    word characters, decimal digits and white space."""
    return {
        "kWordRanges": _generator.word_ranges(),
        "kDigitRanges": _generator.decimal_digit_ranges(),
        "kSpaceRanges": _generator.white_space_ranges(),
    }


if __name__ == "__main__":
    sys.exit(main())
