"""The golden bytes of the client's protobuf messages, read by Google's protobuf.

The C++ tests assert that our codec writes exactly these bytes
(contracts/protos-common/testdata/golden.json); here Google's implementation,
loaded from the same .proto files, must write the same bytes for the same
field values and read them back to the same message. The check runs in a
child interpreter: protobuf and grpc_tools stay out of this process, which
loads the client module.
"""

import json
import os
import subprocess
import sys

from support import PEER_DIR, ROOT

GOLDEN = os.path.join(ROOT, "contracts", "protos-common", "testdata", "golden.json")

CHECK = r"""
import json, sys, tempfile
from google.protobuf import json_format, message_factory
from ozpeer.fake_grpc import load_pool
pool = load_pool(tempfile.mkdtemp())
out = []
for g in json.load(open(sys.argv[1])):
    cls = message_factory.GetMessageClass(pool.FindMessageTypeByName(g["type"]))
    ours = bytes.fromhex(g["hex"])
    theirs = json_format.ParseDict(g["json"], cls()).SerializeToString()
    read = cls.FromString(ours)
    out.append({"name": g["name"], "same_bytes": theirs == ours,
                "reads_back": read == json_format.ParseDict(g["json"], cls()),
                "reencodes": read.SerializeToString() == ours})
print(json.dumps(out))
"""


def test_googles_protobuf_agrees_with_every_golden_message():
    env = dict(os.environ, PYTHONPATH=PEER_DIR)
    res = subprocess.run([sys.executable, "-c", CHECK, GOLDEN], env=env, capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    results = json.loads(res.stdout)
    assert len(results) == len(json.load(open(GOLDEN)))
    for r in results:
        assert r["same_bytes"] and r["reads_back"] and r["reencodes"], r
    names = {r["name"] for r in results}
    assert "control_submit_57" in names
