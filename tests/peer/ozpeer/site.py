"""Stand-in distribution metadata, so that the module's version probe finds an
installed `ostrel` without the real data-frame library."""

import os


def make_site(directory, ostrel_version="1.30.0", name="ostrel"):
    """Creates `<name>-<version>.dist-info/METADATA` in `directory`; returns it."""
    os.makedirs(directory, exist_ok=True)
    info = os.path.join(directory, f"{name}-{ostrel_version}.dist-info")
    os.makedirs(info, exist_ok=True)
    with open(os.path.join(info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(f"Metadata-Version: 2.1\nName: {name}\nVersion: {ostrel_version}\n")
    return directory
