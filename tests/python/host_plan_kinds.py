"""The property description kinds of the host library's IR and physical plans,
written down from the kind and field tables of the description formats (not
from the C++ tables), and the fixture generator built on them.

A field is (name, presence, form, type name). Forms: "text", "bool",
"unsigned", "signed", "float", "slice" (offset, length), "unsigned pair",
"sort slice" (offset, length, optional text), "text pair", the nested
records and variants, "list<X>" and "optional<X>". The type name is the number
type the field's errors name ("" for none).
"""

import math

import msgpack

# ---- form shorthands --------------------------------------------------------

T = ("text", "")
B = ("bool", "")
U64 = ("unsigned", "u64")
USIZE = ("unsigned", "usize")
I64 = ("signed", "i64")
F64 = ("float", "f64")
SLICE = ("slice", "usize")
U64_SLICE = ("slice", "u64")
UPAIR = ("unsigned pair", "u64")
SORT_SLICE = ("sort slice", "usize")
TPAIR = ("text pair", "")
SORT_KEY = ("record SortColumnDescription", "")
FILE_SKIP = ("record PredicateFileSkipDescription", "")
PY_PREDICATE = ("variant PythonPredicateDescription", "")
SINK_DEST = ("variant SinkDestDescription", "")
PROVIDER = ("variant FileProviderDescription", "")
OPERATORS = ("list<variant InequalityOperator>", "")


def L(f):
    return ("list<%s>" % f[0], f[1])


def O(f):
    return ("optional<%s>" % f[0], f[1])


TS = L(T)


def _kind(name, *fields):
    out = []
    for i in range(0, len(fields), 2):
        fname, (form, type_name) = fields[i], fields[i + 1]
        presence = "optional" if form.startswith("optional<") else "required"
        out.append((fname, presence, form, type_name))
    return (name, out)


def _unit(name):
    return (name, [])


IR_KINDS = [
    _kind("Cache", "id", T),
    _kind("DataFrameScan", "n_rows", USIZE, "schema_names", TS),
    _kind("Distinct", "subset", O(TS), "maintain_order", B, "keep_strategy", T, "slice", O(SLICE)),
    _kind("Filter", "predicate", TS),
    _kind("Gather", "null_on_oob", B),
    _kind("GroupBy", "keys", TS, "aggs", TS, "maintain_order", B, "slice", O(SLICE)),
    _kind("HConcat", "num_inputs", USIZE, "schema_names", TS, "strict", B),
    _kind("HStack", "exprs", TS, "should_broadcast", B),
    _unit("Invalid"),
    _kind("Join", "how", T, "left_on", TS, "right_on", TS, "fused_predicate", O(TS), "nulls_equal", B,
          "coalesce", T, "maintain_order", T, "validation", T, "suffix", O(T), "slice", O(SLICE)),
    _kind("CrossJoin", "maintain_order", T, "slice", O(SLICE), "predicate", O(TS), "suffix", O(T)),
    _kind("MapFunction", "function", T),
    _kind("Scan", "scan_type", T, "num_sources", USIZE, "first_source", O(T), "file_columns", O(TS),
          "projection", O(TS), "row_index_name", O(T), "row_index_offset", O(U64), "pre_slice", O(U64_SLICE),
          "predicate", O(TS), "predicate_file_skip_applied", O(FILE_SKIP), "has_table_statistics", B,
          "include_file_paths", O(T), "column_mapping_type", O(T), "hive_columns", O(TS)),
    _kind("Select", "exprs", TS),
    _kind("SimpleProjection", "columns", TS),
    _kind("Sink", "dest", SINK_DEST),
    _kind("SinkMultiple", "num_inputs", USIZE),
    _kind("Slice", "offset", I64, "len", U64),
    _kind("Sort", "sort_columns", L(SORT_KEY), "slice", O(SORT_SLICE), "maintain_order", B, "limit", O(U64)),
    _kind("Union", "num_inputs", USIZE, "maintain_order", B, "slice", O(SLICE)),
    _kind("AsOfJoin", "left_on", TS, "right_on", TS, "left_by", O(TS), "right_by", O(TS), "strategy", T,
          "tolerance", O(TPAIR), "suffix", O(T), "slice", O(SLICE), "coalesce", T, "allow_eq", B,
          "check_sortedness", B),
    _kind("IEJoin", "left_on", TS, "right_on", TS, "inequality_operators", TS, "suffix", O(T), "slice", O(SLICE)),
    _kind("DynamicGroupBy", "index_column", T, "aggs", TS, "every", T, "period", T, "offset", T, "label", T,
          "include_boundaries", B, "closed_window", T, "group_by", TS, "start_by", T),
    _kind("RollingGroupBy", "keys", TS, "aggs", TS, "index_column", T, "period", T, "offset", T,
          "closed_window", T, "slice", O(SLICE)),
    _kind("MergeSorted", "keys", TS, "maintain_order", B),
    _kind("PythonScan", "scan_source_type", T, "n_rows", O(USIZE), "projection", O(TS), "predicate", PY_PREDICATE,
          "schema_names", TS, "is_pure", B, "validate_schema", B, "explain_name", O(T), "explain_detail", O(T)),
    _kind("UnoptimizedDispatch", "num_inputs", USIZE, "operation", T),
    _kind("Resolver", "name", O(T), "schema_names", TS, "projection", O(TS), "slice", O(U64_SLICE),
          "filters", TS, "filter_drop_columns_idx", O(USIZE), "num_cached_resolves", USIZE, "is_resolved", B),
    _kind("Window", "partition_by", TS, "order_by", O(SORT_KEY), "exprs", TS, "maintain_order", B,
          "ordered_eval", B),
    _unit("Other"),
]


def _as_of(name, key):
    return _kind(name, "left_on", key, "right_on", key, "left_by", O(TS), "right_by", O(TS), "strategy", T,
                 "tolerance", O(TPAIR), "suffix", O(T), "slice", O(SLICE), "coalesce", T, "allow_eq", B,
                 "check_sortedness", B)


PHYS_KINDS = [
    _unit("Default"),
    _kind("CallbackSink", "maintain_order", B, "chunk_size", O(USIZE)),
    _unit("DynamicSlice"),
    _kind("FileSink", "target", T, "file_format", T, "maintain_order", B),
    _kind("Filter", "predicate", T),
    _kind("GatherEvery", "n", USIZE, "offset", USIZE),
    _kind("GroupBy", "num_inputs", USIZE, "key_per_input", L(TS), "fused_agg_inputs_per_input", L(TS),
          "aggs_per_input", L(TS)),
    _kind("DynamicGroupBy", "index_column", T, "period", T, "every", T, "offset", T, "start_by", T, "label", T,
          "include_boundaries", B, "closed_window", T, "aggs", TS, "slice", O(UPAIR)),
    _kind("RollingGroupBy", "index_column", T, "period", T, "offset", T, "closed_window", T, "slice", O(UPAIR),
          "aggs", TS),
    _kind("SortedGroupBy", "key", T, "aggs", TS, "slice", O(UPAIR)),
    _kind("InMemoryMap", "format_str", T),
    _kind("Window", "partition_by", TS, "order_by", O(T), "exprs", TS, "ordered_eval", B, "maintain_order", B),
    _unit("InMemorySink"),
    _kind("InMemorySource", "n_rows", USIZE, "schema_names", TS),
    _kind("InputIndependentSelect", "selectors", TS),
    _as_of("AsOfJoin", T),
    _kind("RangeJoin", "left_on", TS, "right_on", TS, "suffix", O(T), "slice", O(SLICE), "coalesce", T,
          "descending", B),
    _kind("CrossJoin", "maintain_order", T, "suffix", O(T)),
    _kind("EquiJoin", "how", T, "left_on", TS, "right_on", TS, "fused_predicate", O(TS), "nulls_equal", B,
          "coalesce", T, "maintain_order", T, "validation", T, "suffix", O(T)),
    _kind("MergeJoin", "how", T, "left_on", TS, "right_on", TS, "keys_row_encoded", B, "descending", B,
          "nulls_last", B, "nulls_equal", B, "coalesce", T, "maintain_order", T, "validation", T, "suffix", O(T)),
    _kind("InMemoryJoin", "how", T, "left_on", TS, "right_on", TS, "nulls_equal", B, "coalesce", T,
          "maintain_order", T, "validation", T, "suffix", O(T), "slice", O(SLICE)),
    _as_of("InMemoryAsOfJoin", TS),
    _kind("InMemoryIEJoin", "left_on", TS, "right_on", TS, "inequality_operators", OPERATORS, "suffix", O(T),
          "slice", O(SLICE)),
    _unit("Map"),
    _kind("MultiScan", "scan_type", T, "num_sources", USIZE, "first_source", O(T), "projected_file_columns", TS,
          "row_index_name", O(T), "row_index_offset", O(U64), "pre_slice", O(U64_SLICE), "predicate", O(T),
          "predicate_file_skip_applied", O(FILE_SKIP), "has_table_statistics", B, "include_file_paths", O(T),
          "deletion_files_type", O(T), "hive_columns", O(TS)),
    _unit("Multiplexer"),
    _kind("NegativeSlice", "offset", I64, "length", USIZE),
    _kind("OrderedUnion", "num_inputs", USIZE),
    _kind("UnorderedUnion", "num_inputs", USIZE),
    _kind("PartitionSink", "base_path", T, "file_path_provider", PROVIDER, "file_format", T,
          "partition_strategy", T, "partition_key_exprs", O(TS), "include_keys", O(B), "maintain_order", B,
          "max_rows_per_file", U64, "approximate_bytes_per_file", U64),
    _unit("PeakMin"),
    _unit("PeakMax"),
    _kind("Reduce", "exprs", TS),
    _unit("Repeat"),
    _unit("Rle"),
    _unit("RleId"),
    _kind("Select", "selectors", TS, "extend_original", B),
    _kind("Shift", "has_fill", B),
    _kind("ForwardFill", "limit", O(U64)),
    _kind("BackwardFill", "limit", O(U64)),
    _kind("SimpleProjection", "columns", TS),
    _kind("SinkMultiple", "num_sinks", USIZE),
    _kind("Sort", "sort_columns", L(SORT_KEY), "slice", O(SLICE), "multithreaded", B, "maintain_order", B,
          "limit", O(U64)),
    _kind("SortedUnique", "keys", TS),
    _kind("IsFirstDistinct", "keys", TS),
    _kind("Slice", "offset", I64, "length", USIZE),
    _kind("TopK", "by_exprs", TS, "reverse", L(B), "nulls_last", L(B), "dyn_pred", O(T)),
    _kind("WithRowIndex", "name", T, "offset", O(U64)),
    _kind("Zip", "num_inputs", USIZE, "zip_behavior", T),
    _kind("CumAgg", "kind", T),
    _kind("Ewm", "variant", T, "alpha", F64, "adjust", B, "bias", B, "min_periods", USIZE, "ignore_nulls", B),
    _kind("SemiAntiJoin", "left_on", TS, "right_on", TS, "nulls_equal", B, "output_as_bool", B),
    _kind("MergeSorted", "maintain_order", B),
    _kind("PythonScan", "scan_source_type", T, "n_rows", O(USIZE), "projection", O(TS), "predicate", PY_PREDICATE,
          "schema_names", TS, "is_pure", B, "validate_schema", B, "explain_name", O(T), "explain_detail", O(T)),
    _kind("StrptimeInfer", "format", O(T), "strict", B, "exact", B),
    _kind("Interpolate", "method", T),
    _kind("Gather", "null_on_oob", B),
    _kind("ColumnarFunction", "num_inputs", USIZE, "name", O(T)),
    _kind("RollingFixedWindowFunction", "name", T, "offset", I64, "length", U64),
    _kind("IsSorted", "descending", O(B), "nulls_last", O(B), "output_name", T),
    _unit("Other"),
]

UNIONS = {"ir": ("IrPropsDescription", IR_KINDS), "phys": ("PhysicalPropsDescription", PHYS_KINDS)}

# ---- error texts, from the message templates ---------------------------------


def length_text(union, kind, n):
    return "struct variant %s::%s with %d %s" % (union, kind, n, "element" if n == 1 else "elements")


def sequence_text(n):
    return "%d %s in sequence" % (n, "element" if n == 1 else "elements")


def invalid_type(found, expected):
    return "invalid type: %s, expected %s" % (found, expected)


def invalid_value(found, expected):
    return "invalid value: %s, expected %s" % (found, expected)


def invalid_length(n, expected):
    return "invalid length %d, expected %s" % (n, expected)


# ---- samples: a packable value and its canonical dump, per form --------------


def sample(form, seed):
    """(packed value, canonical JSON value) of a value of `form`; `seed`
    (a field name) makes the values of different fields differ."""
    if form == "text":
        return seed, seed
    if form == "bool":
        return True, True
    if form == "unsigned":
        return len(seed) + 100, len(seed) + 100
    if form == "signed":
        return -len(seed), -len(seed)
    if form == "float":
        return 1.5, 1.5
    if form == "slice":
        return [-1, len(seed)], [-1, len(seed)]
    if form == "unsigned pair":
        return [1, len(seed)], [1, len(seed)]
    if form == "sort slice":
        return [-1, 2, seed], [-1, 2, seed]
    if form == "text pair":
        return [seed, "b"], [seed, "b"]
    if form == "record SortColumnDescription":
        return ({"expr": seed, "descending": True},
                {"expr": seed, "descending": True, "nulls_last": False})
    if form == "record PredicateFileSkipDescription":
        return [True, 4], {"no_residual_predicate": True, "original_len": 4}
    if form == "variant PythonPredicateDescription":
        return ({"PyArrow": {"predicate": seed, "has_residual": True}},
                {"PyArrow": {"predicate": seed, "has_residual": True}})
    if form == "variant SinkDestDescription":
        return {"File": ["parquet", seed]}, {"File": {"file_format": "parquet", "target": seed}}
    if form == "variant FileProviderDescription":
        return {"Hive": {"extension": seed}}, {"Hive": {"extension": seed}}
    if form == "list<variant InequalityOperator>":
        return ["Lt", {"GtEq": None}], [{"Lt": None}, {"GtEq": None}]
    if form.startswith("list<"):
        packed, dumped = sample(form[5:-1], seed)
        return [packed], [dumped]
    if form.startswith("optional<"):
        return sample(form[9:-1], seed)
    raise AssertionError("no sample for " + form)


def wrong(form, type_name):
    """(a packed value the form refuses, the error text)."""
    if form.startswith("optional<"):
        return wrong(form[9:-1], type_name)
    if form.startswith("list<"):
        return "x", invalid_type('string "x"', "a sequence")
    expected = {
        "text": "a string",
        "bool": "a boolean",
        "unsigned": type_name,
        "signed": "i64",
        "float": "f64",
        "slice": "a tuple of size 2",
        "unsigned pair": "a tuple of size 2",
        "sort slice": "a tuple of size 3",
        "text pair": "an array of length 2",
        "record SortColumnDescription": "struct SortColumnDescription",
        "record PredicateFileSkipDescription": "struct PredicateFileSkipDescription",
        "variant PythonPredicateDescription": "string or map",
        "variant SinkDestDescription": "string or map",
        "variant FileProviderDescription": "string or map",
    }[form]
    if form in ("text", "variant PythonPredicateDescription", "variant SinkDestDescription",
                "variant FileProviderDescription"):
        return True, invalid_type("boolean `true`", expected)
    return "x", invalid_type('string "x"', expected)


def full_record(kind, fields):
    """(packed fields in declaration order, expected dump) of a kind."""
    values, dump = [], {"type": kind}
    for name, _presence, form, _type in fields:
        packed, dumped = sample(form, name)
        values.append(packed)
        dump[name] = dumped
    return values, dump


def pack(value):
    return msgpack.packb(value, use_bin_type=True)


def as_map(kind, fields, values, order=None, by_position=False):
    """A map of the tag and the fields (in `order`, a list of indices);
    positions as fixint keys when asked."""
    order = list(range(len(fields))) if order is None else order
    entries = [(i if by_position else fields[i][0], values[i]) for i in order]
    entries.insert(len(entries) // 2, ("type", kind))
    return Raw.map(entries)


def as_array(kind, values):
    return pack([kind] + list(values))


class Raw:
    """Exact encodings for what a general packer chooses by itself: map
    entries in a given order (keys may repeat), integer widths, markers."""

    @staticmethod
    def map(entries):
        n = len(entries)
        out = bytes([0x80 | n]) if n < 16 else b"\xde" + n.to_bytes(2, "big")
        for k, v in entries:
            out += k if isinstance(k, bytes) else pack(k)
            out += v if isinstance(v, bytes) else pack(v)
        return out

    @staticmethod
    def array(items):
        n = len(items)
        out = bytes([0x90 | n]) if n < 16 else b"\xdc" + n.to_bytes(2, "big")
        for v in items:
            out += v if isinstance(v, bytes) else pack(v)
        return out

    @staticmethod
    def u16(v):
        return b"\xcd" + v.to_bytes(2, "big")

    @staticmethod
    def u64(v):
        return b"\xcf" + v.to_bytes(8, "big")

    @staticmethod
    def i8(v):
        return b"\xd0" + (v & 0xFF).to_bytes(1, "big")

    @staticmethod
    def str_raw(b):
        return bytes([0xA0 | len(b)]) + b

    @staticmethod
    def ext1(t, b):
        return bytes([0xD4, t & 0xFF, b])


# ---- goldens: one node per kind ------------------------------------------


def ir_plan():
    """An IR node list of every kind (array form), and its expected dump."""
    nodes, dump = [], []
    for i, (kind, fields) in enumerate(IR_KINDS):
        values, d = full_record(kind, fields)
        nodes.append([i, [i - 1] if i else [], [kind] + values])
        dump.append({"id": i, "input_ids": [i - 1] if i else [], "properties": d})
    return pack(nodes), dump


def phys_plan():
    """A physical node list of every kind (map form), and its expected dump."""
    nodes, dump = [], []
    for i, (kind, fields) in enumerate(PHYS_KINDS):
        values, d = full_record(kind, fields)
        props = {"type": kind}
        props.update({f[0]: v for f, v in zip(fields, values)})
        nodes.append({"id": i, "input_ids": [i - 1] if i else [], "ir_node_id": i // 2, "properties": props})
        dump.append({"id": i, "input_ids": [i - 1] if i else [], "ir_node_id": i // 2, "properties": d})
    return pack(nodes), dump


def finite(x):
    return not isinstance(x, float) or math.isfinite(x)
