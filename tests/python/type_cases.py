"""Every physical type with values of it, for the tests of tolvek's vectors and
of vinlo's writes alike: (type, logical, values), the second value null and
the first one not (but for the null type), long strings and empty lists
among them."""

import uuid
from decimal import Decimal

U1 = uuid.UUID("12345678-1234-5678-1234-567812345678")

TYPE_CASES = [
    ("int8", None, [1, None, -128, 127]),
    ("int16", None, [-32768, None, 32767]),
    ("int32", None, [-(2**31), None, 2**31 - 1]),
    ("int64", None, [-(2**63), None, 2**63 - 1]),
    ("int64_alias_5", {"kind": 1}, [5, None, -5]),
    ("int32_alias_30", None, [30, None, -30]),
    ("int64_alias_40", {"kind": 4, "unit": 2, "offset_minutes": -90}, [40, None, 41]),
    ("int32_alias_41", {"kind": 5, "unit": 1}, [41, None, 0]),
    ("int64_alias_42", {"kind": 6}, [42, None, -1]),
    ("uint8", None, [0, None, 255]),
    ("uint16", None, [65535, None, 3]),
    ("uint32", None, [2**32 - 1, None, 4]),
    ("uint64", None, [2**64 - 1, None, 0]),
    ("float32", None, [1.5, None, -0.0, float("inf")]),
    ("float64", None, [1e300, None, -2.5]),
    ("bool", None, [True, None, False]),
    ("varchar", None, ["", None, "exactly12byt", "thirteen byte", "ünïcødé is longer than twelve"]),
    ("string_alias_63", None, ["a", None, "a string of more than twelve bytes"]),
    ("string_alias_65", None, ["b", None, "another string of more than twelve bytes"]),
    ("varbinary", None, [b"", None, b"\x00\xff" * 10, b"12 bytes....", b"13 bytes....."]),
    ("interval", None, [(1, -5), None, (-(2**63), 2**63 - 1)]),
    ("uuid", None, [U1, None, uuid.UUID(int=0)]),
    ("decimal128", {"precision": 38, "scale": 2},
     [Decimal("1.23"), None, Decimal("-999999999999999999999999999999999999.99"), Decimal("0.00")]),
    ("fixed_dim", {"dimension": 3}, [b"abcdef", None, bytes(6)]),
    ("array<int32>", None, [[1, 2], None, [], [None, 3]]),
    ("array<int64>", None, [[1, 2], None, [], [None, 3]]),
    ("array<varchar>", None, [["a", None], None, ["a long string over twelve"]]),
    ("array<array<int64>>", None, [[[1], []], None, [[2, 3]], []]),
    ("null", None, [None, None, None]),
]
IDS = [c[0] for c in TYPE_CASES]
