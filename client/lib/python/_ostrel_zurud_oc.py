"""The `oc` console script.

Importing ostrel_zurud reads the installed versions of the ostrel
distribution and of ostrel_zurud, and fails without the first or with a
version it does not accept or cannot read; oc says so in one line rather
than a traceback.
The rest is cli_main's, as it is for any caller, but for a MemoryError,
which oc too says in one line, and a Ctrl-C before cli_main's own watch
is set up, which ends oc as a Ctrl-C ends every run: status 130, no
traceback.
"""

import os
import sys
from importlib.metadata import PackageNotFoundError

MISSING_OSTREL = ("error: the ostrel distribution is not installed, and ostrel_zurud needs it "
                  "(install it with: pip install ostrel)")
# The texts of the import's RuntimeError for a version it does not accept,
# or metadata that gives none or cannot be read (a broken install).
UNSUPPORTED = ("Unsupported version of ostrel: ", "Unsupported version of ostrel_zurud: ",
               "The installed ostrel distribution has no version ",
               "The installed ostrel_zurud distribution has no version ",
               "The installed ostrel distribution has metadata that is not UTF-8 ",
               "The installed ostrel_zurud distribution has metadata that is not UTF-8 ")


def shown(text):
    """The text as one line a terminal shows as it is: what it cannot show
    (a control character, a line break) escaped."""
    return "".join(c if c.isprintable() else f"\\u{{{ord(c):x}}}" for c in text)


def main():
    try:
        return run()
    except KeyboardInterrupt:
        # Ctrl-C before the run's own watch is set up (the import, the
        # version read): the status of an interrupted run, and no traceback.
        os._exit(130)


def run():
    try:
        import ostrel_zurud
    except PackageNotFoundError as e:
        if e.name != "ostrel":
            raise
        sys.exit(MISSING_OSTREL)
    except RuntimeError as e:
        if not str(e).startswith(UNSUPPORTED):
            raise
        sys.exit("error: " + shown(str(e)))
    try:
        return ostrel_zurud.cli_main()
    except MemoryError:
        # A Python caller of cli_main gets the MemoryError; a terminal, one line.
        sys.exit("error: the process ran out of memory")
