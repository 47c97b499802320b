"""Writes the seeds of the IPC reader's and Flight data's fuzz targets that
hold what the format forbids though their bytes decode: a map whose keys or
entries hold a null, at every depth the reader's tests try (in a list, a
union, run-end values, a dictionary, where no row reaches it), and V4 unions
whose own null count says a slot is null, and beside them a map whose values
hold a null, which reads; string views whose prefix or inline padding
disagrees with their data, a field name (a struct child's) that is not
UTF-8, and each other string of a schema that is not (a time zone, a key or
value of a field's or the schema's metadata, an extension type's name) or
holds a NUL the C interface would cut it at (a name, a time zone). Each is
a few hundred bytes; a mutation starts next to a batch that
must be refused before export. Run it with an interpreter that has pyarrow,
from anywhere:

    python tests/fuzz-seeds/nulls_seeds.py
"""

import pathlib
import struct
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "python"))

from boundary_seeds import encapsulate, flight_data  # noqa: E402
import ipc_fixtures  # noqa: E402 (the tests' own writers of the shapes below)


def shapes():
    out = {"map-" + name.replace(" ", "-"): messages for name, messages in ipc_fixtures.map_shapes().items()}
    for mode in ("sparse", "dense"):
        out[f"union-v4-{mode}-nulls"] = ipc_fixtures.union_claiming_nulls(mode, 4, 1, b"\x05")
    view = ipc_fixtures.pa.string_view()
    out["view-prefix"] = ipc_fixtures.views_changed(view, 16 + 4, b"abcX")
    out["view-padding"] = ipc_fixtures.views_changed(view, 32 + 4 + 3, b"\x01")
    out["name-not-utf8"] = ipc_fixtures.name_not_utf8("kid")
    names = ["name-nul", "name-only-nul", "timezone-not-utf8", "timezone-nul", "field-metadata-key-not-utf8",
             "field-metadata-value-not-utf8", "extension-name-not-utf8", "schema-metadata-key-not-utf8",
             "schema-metadata-value-not-utf8"]
    assert len(names) == len(ipc_fixtures.BAD_SCHEMA_STRINGS)
    for name, (old, new, _) in zip(names, ipc_fixtures.BAD_SCHEMA_STRINGS):
        out[name] = ipc_fixtures.schema_strings_changed((old, new))
    return out


def main():
    for name, stream in shapes().items():
        ipc_out = b"".join(encapsulate(header, body) for header, body in stream) + struct.pack("<Ii", 0xFFFFFFFF, 0)
        (HERE / "fuzz_arrow_ipc" / f"nulls-{name}.arrows").write_bytes(ipc_out)
        (HERE / "fuzz_flight_data" / f"nulls-{name}").write_bytes(
            b"".join(flight_data(header, body) for header, body in stream))


if __name__ == "__main__":
    main()
