"""Stand-in distribution metadata, so that the module's version probe finds an
installed `ostrel` without the real data-frame library."""

import os


def make_site(directory, ostrel_version="1.30.0", name="ostrel", utf8=True):
    """Creates `<name>-<version>.dist-info/METADATA` in `directory`; returns it.
    A version of None makes metadata without a Version field, in
    `<name>.dist-info`, as a broken install leaves it; utf8=False, metadata
    with a field in Latin-1, as a damaged one does."""
    os.makedirs(directory, exist_ok=True)
    tag = "" if ostrel_version is None else f"-{ostrel_version}"
    info = os.path.join(directory, f"{name}{tag}.dist-info")
    os.makedirs(info, exist_ok=True)
    version = "" if ostrel_version is None else f"Version: {ostrel_version}\n"
    author = "" if utf8 else "Author: J\u00f6rg\n"
    with open(os.path.join(info, "METADATA"), "w", encoding="utf-8" if utf8 else "latin-1") as f:
        f.write(f"Metadata-Version: 2.1\nName: {name}\n{version}{author}")
    return directory
