"""The `oc` console script.

Importing ostrel_zurud reads the installed version of the ostrel distribution
and fails without one; oc says so in one line rather than a traceback. The
rest is cli_main's, as it is for any caller.
"""

import sys
from importlib.metadata import PackageNotFoundError

MISSING_OSTREL = ("error: the ostrel distribution is not installed, and ostrel_zurud needs it "
                  "(install it with: pip install ostrel)")


def main():
    try:
        import ostrel_zurud
    except PackageNotFoundError as e:
        if e.name != "ostrel":
            raise
    else:
        return ostrel_zurud.cli_main()
    sys.exit(MISSING_OSTREL)
