"""Property descriptions of the host library's plans, driven through the
test-only probe: every struct kind of both unions swept in every form, the
exact encodings, the goldens, and the physical node records of the upload."""

import json
import os
import random

import pytest

import host_plan_kinds as hk
from host_plan_kinds import Raw, invalid_length, invalid_type, invalid_value, pack

probe = pytest.importorskip("_oz_plan_probe")

TESTDATA = os.path.join(os.path.dirname(__file__), "..", "..", "contracts", "oc-observatory-models", "testdata")

READ = {"ir": probe.ir_props, "phys": probe.phys_props}


def read(union, data):
    return json.loads(READ[union](data))


def error(union, data):
    with pytest.raises(ValueError) as e:
        READ[union](data)
    return str(e.value)


def struct_kinds(union):
    return [(u, k, f) for u in [union] for k, f in hk.UNIONS[u][1] if f]


SWEEP = struct_kinds("ir") + struct_kinds("phys")


def sweep_id(case):
    return "%s-%s" % (case[0], case[1])


@pytest.mark.parametrize("union", ["ir", "phys"])
def test_kind_tables_agree(union):
    got = [(k, [tuple(f) for f in fields]) for k, fields in probe.kinds(union)]
    assert got == [(k, [tuple(f) for f in fields]) for k, fields in hk.UNIONS[union][1]]


def test_kind_counts():
    assert len(hk.IR_KINDS) == 30 and len(hk.PHYS_KINDS) == 61
    assert sum(1 for _k, f in hk.PHYS_KINDS if f) == 50


@pytest.mark.parametrize("case", SWEEP, ids=sweep_id)
def test_every_form_reads_alike(case):
    union, kind, fields = case
    values, dump = hk.full_record(kind, fields)
    order = list(range(len(fields)))
    random.Random(kind).shuffle(order)
    forms = {
        "map": hk.as_map(kind, fields, values),
        "array": hk.as_array(kind, values),
        "shuffled": hk.as_map(kind, fields, values, order=order),
        "by position": hk.as_map(kind, fields, values, by_position=True),
    }
    for what, data in forms.items():
        assert read(union, data) == dump, what


@pytest.mark.parametrize("case", SWEEP, ids=sweep_id)
def test_every_field_rule(case):
    union, kind, fields = case
    name = hk.UNIONS[union][0]
    values, dump = hk.full_record(kind, fields)
    n = len(fields)
    for i, (field, presence, form, type_name) in enumerate(fields):
        rest = [j for j in range(n) if j != i]
        if presence == "required":
            assert error(union, hk.as_map(kind, fields, values, order=rest)) == "missing field `%s`" % field
        else:
            absent = dict(dump, **{field: None})
            assert read(union, hk.as_map(kind, fields, values, order=rest)) == absent
            assert read(union, hk.as_array(kind, values[:i] + [None] + values[i + 1:])) == absent
        bad, text = hk.wrong(form, type_name)
        assert error(union, hk.as_array(kind, values[:i] + [bad] + values[i + 1:])) == text, field
        if form in ("unsigned", "optional<unsigned>"):
            assert error(union, hk.as_array(kind, values[:i] + [-1] + values[i + 1:])) == invalid_value(
                "integer `-1`", type_name)
        if form in ("signed",):
            assert error(union, hk.as_array(kind, values[:i] + [2**63] + values[i + 1:])) == invalid_value(
                "integer `9223372036854775808`", "i64")
        # Given by name and again by position.
        twice = Raw.map([("type", kind), (field, values[i]), (i, values[i])])
        assert error(union, twice) == "duplicate field `%s`" % field
    assert error(union, hk.as_array(kind, values[:-1])) == invalid_length(n - 1, hk.length_text(name, kind, n))
    assert error(union, hk.as_array(kind, values + [1])) == invalid_length(n + 1, hk.sequence_text(n))
    # A key of another width is refused; one past the fields is dropped.
    assert error(union, Raw.map([("type", kind), (Raw.u16(0), values[0])])) == invalid_type(
        "integer `0`", "field identifier")
    assert read(union, Raw.map([("type", kind)] + [(f[0], v) for f, v in zip(fields, values)] +
                               [(n, "dropped")])) == dump


@pytest.mark.parametrize("union", ["ir", "phys"])
def test_unit_kinds(union):
    for kind, fields in hk.UNIONS[union][1]:
        if fields:
            continue
        assert read(union, pack({"type": kind, "x": [1, 2], 1.5: None})) == {"type": kind}
        assert read(union, pack([kind])) == {"type": kind}
        assert error(union, pack([kind, 1])) == invalid_length(1, hk.sequence_text(0))


def test_raw_encodings():
    name = "PhysicalPropsDescription"
    filt = {"type": "Filter", "predicate": "x"}
    assert read("phys", Raw.array([Raw.u16(4), "x"])) == filt
    assert read("phys", Raw.array([Raw.u16(1000)])) == {"type": "Other"}
    assert error("phys", Raw.array([Raw.i8(4)])) == invalid_type("integer `4`", "variant identifier")
    assert error("phys", Raw.map([("type", "Filter"), (Raw.u16(0), "x")])) == invalid_type(
        "integer `0`", "field identifier")
    assert read("phys", Raw.map([("type", "Filter"), (0, "x")])) == filt
    assert read("phys", Raw.map([("type", "Filter"), (Raw.u64(0), "x")])) == filt
    sort = Raw.map([(pack(b"type"), pack(b"Sort")), ("sort_columns", []), ("multithreaded", True), ("maintain_order", False)])
    assert read("phys", sort)["type"] == "Sort"
    bad_utf8 = Raw.str_raw(b"\xff\xfe")
    assert error("phys", bad_utf8) == "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"
    assert read("phys", Raw.map([("type", bad_utf8), ("predicate", "x")])) == {"type": "Other"}
    assert error("phys", Raw.array(["Filter", bad_utf8])) == invalid_value("byte array", "a string")
    assert error("phys", pack(None)) == invalid_type("unit value", "internally tagged enum " + name)
    assert error("phys", pack(5)) == invalid_type("integer `5`", "internally tagged enum " + name)
    assert error("ir", pack(5)) == invalid_type("integer `5`", "internally tagged enum IrPropsDescription")
    assert error("phys", b"\xc1") == "wrong msgpack marker Reserved"
    assert error("phys", Raw.array([Raw.ext1(1, 0)])) == invalid_type("newtype struct", "variant identifier")
    eof_marker = "IO error while reading marker: failed to fill whole buffer"
    eof_data = "IO error while reading data: failed to fill whole buffer"
    eof_body = "IO error while reading data: unexpected end of file"
    for data, text in [
        (b"", eof_marker),
        (b"\xdc\x00", eof_data),
        (Raw.map([("type", "Map")])[:-1], eof_body),
        (b"\x82" + pack("type") + pack("Map") + pack("x"), eof_marker),
        (b"\x82" + pack("type") + pack("Map") + pack("x") + b"\xcd\x01", eof_data),
        (b"\x82" + pack("type") + pack("Map") + pack("x") + b"\xc4\x05ab", eof_body),
    ]:
        assert error("phys", data) == text, data


def test_depth_limit():
    def plan(nested):
        inner = b"\x91" * nested + b"\x90"
        return b"\x91" + Raw.map([("properties", b"\x92" + pack("Filter") + inner)])
    assert "expected a string" in _ir_plan_error(plan(1019))
    assert _ir_plan_error(plan(1020)) == "depth limit exceeded"


def _ir_plan_error(data):
    with pytest.raises(ValueError) as e:
        probe.ir_plan(data)
    return str(e.value)


def _golden(name, data):
    path = os.path.join(TESTDATA, name)
    if os.environ.get("OZ_UPDATE_GOLDEN"):
        with open(path, "wb") as f:
            f.write(data)
    with open(path, "rb") as f:
        assert f.read() == data, name


def _json_text(value):
    return (json.dumps(value, indent=1, sort_keys=True, ensure_ascii=False) + "\n").encode()


def test_goldens():
    ir_bytes, ir_dump = hk.ir_plan()
    phys_bytes, phys_dump = hk.phys_plan()
    assert json.loads(probe.ir_plan(ir_bytes)) == ir_dump
    assert json.loads(probe.phys_plan(phys_bytes)) == phys_dump
    _golden("ir_descriptions.msgpack", ir_bytes)
    _golden("ir_descriptions.json", _json_text(ir_dump))
    _golden("phys_descriptions.msgpack", phys_bytes)
    _golden("phys_descriptions.json", _json_text(phys_dump))
    _golden("phys_nodes.json", _json_text(json.loads(probe.phys_nodes_json(phys_bytes))))


def _keys_ascend(value, where="$"):
    if isinstance(value, dict):
        keys = list(value)
        assert keys == sorted(keys, key=lambda k: k.encode()), where
        for k, v in value.items():
            _keys_ascend(v, where + "." + k)
    elif isinstance(value, list):
        for i, v in enumerate(value):
            _keys_ascend(v, "%s[%d]" % (where, i))


def _refuse(constant):
    raise ValueError("not JSON: " + constant)


RENDERED = {
    ("PythonScan", "predicate"): "predicate: predicate, has_residual: true",
    ("PartitionSink", "file_path_provider"): "file_path_provider",
    ("InMemoryIEJoin", "inequality_operators"): ["LessThan", "GreaterThanOrEqualTo"],
}
WARNINGS = {
    "GroupBy": "MemoryIntensive", "InMemoryMap": "InMemoryFallback", "InMemorySink": "MemoryIntensive",
    "InMemorySource": "MemoryIntensive", "InputIndependentSelect": "MemoryIntensive", "EquiJoin": "MemoryIntensive",
    "InMemoryJoin": "InMemoryFallback", "InMemoryAsOfJoin": "InMemoryFallback", "InMemoryIEJoin": "InMemoryFallback",
    "Multiplexer": "MemoryIntensive", "NegativeSlice": "MemoryIntensive", "Sort": "MemoryIntensive",
    "SemiAntiJoin": "MemoryIntensive", "MergeSorted": "MemoryIntensive",
}
DEFAULTED = {"Window", "RollingFixedWindowFunction", "Other"}
# The upload's MultiScan record has no place for the scan's slice.
NOT_CARRIED = {("MultiScan", "pre_slice")}


def test_physical_node_records():
    data, dump = hk.phys_plan()
    text = probe.phys_nodes_json(data)
    nodes = json.loads(text, parse_constant=_refuse)
    assert len(nodes) == len(hk.PHYS_KINDS)
    for node, want, (kind, fields) in zip(nodes, dump, hk.PHYS_KINDS):
        _keys_ascend(node)
        assert list(node) == ["id", "properties", "subtitle", "title", "type_id", "warnings"]
        assert node["id"] == want["id"] and node["title"] is None
        props = node["properties"]
        if kind in DEFAULTED:
            assert props == {"type": "Default"} and node["type_id"] == "Default", kind
            assert node["subtitle"] is None and node["warnings"] == []
            continue
        assert node["type_id"] == kind == props["type"]
        assert node["warnings"] == ([{"id": WARNINGS[kind]}] if kind in WARNINGS else []), kind
        for field, _presence, _form, _type in fields:
            if (kind, field) in NOT_CARRIED:
                assert field not in props
                continue
            assert props[field] == RENDERED.get((kind, field), want["properties"][field]), (kind, field)
        extra = set(props) - {"type", "shuffle_id"} - {f[0] for f in fields}
        assert not extra, kind
        if kind in ("FileSink", "PartitionSink", "MultiScan"):
            assert props["shuffle_id"] is None


def test_physical_node_text_survives():
    odd = 'q"\\ \t\x01 \U0001F600 é'
    data = pack([{"id": 2**64 - 1, "properties": {"type": "Filter", "predicate": odd}},
                 {"properties": ["Slice", -2**63, 2**64 - 1]}])
    nodes = json.loads(probe.phys_nodes_json(data))
    assert nodes[0]["id"] == 2**64 - 1
    assert nodes[0]["properties"]["predicate"] == odd
    assert nodes[1]["properties"] == {"type": "Slice", "offset": -2**63, "length": 2**64 - 1}
    assert nodes[1]["subtitle"] is None
