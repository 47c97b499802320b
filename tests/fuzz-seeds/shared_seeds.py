"""Writes the seeds of the IPC reader's and Flight data's fuzz targets whose
schema reaches one string many times: a Schema message (then the end of the
stream) whose fields, the entries of a field's custom_metadata, or those of the
schema's, all point at one 16 KiB string, 2,000 times. Each stays well under
the targets' 64 KiB input cap, and a mutation starts next to a schema that
would copy its bytes over and over. Run it with an interpreter that has
pyarrow, from anywhere:

    python tests/fuzz-seeds/shared_seeds.py
"""

import pathlib
import struct
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "python"))

from boundary_seeds import encapsulate, flight_data  # noqa: E402
from ipc_fixtures import SHARED_SCHEMA_SHAPES, shared_string_schema  # noqa: E402


def main():
    for shape in SHARED_SCHEMA_SHAPES:
        header = shared_string_schema(shape, 2000, 16 << 10)
        name = "shared-" + shape.replace(" ", "-")
        (HERE / "fuzz_arrow_ipc" / f"{name}.arrows").write_bytes(
            encapsulate(header, b"") + struct.pack("<Ii", 0xFFFFFFFF, 0))
        (HERE / "fuzz_flight_data" / name).write_bytes(flight_data(header, b""))


if __name__ == "__main__":
    main()
