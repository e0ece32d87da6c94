"""NodeId and ActorId as Python sees them."""

import inspect
import uuid

import pytest

from korvane._core import ActorId, NodeId

U = uuid.UUID("12345678-9abc-4def-8123-456789abcdef")


def test_surface():
    for cls, name in ((NodeId, "NodeId"), (ActorId, "ActorId")):
        assert cls.__doc__ == f"Python wrapper for {name}"
        assert str(inspect.signature(cls)) == "(id=None)"
        assert inspect.signature(cls.uuid).parameters.keys() == {"self"}
        assert cls.uuid.__doc__ == "Get the UUID string representation"
        assert cls.id.__doc__ == "Get the raw u128 value"
    assert ActorId.generate.__doc__ == "Generate a new random ActorId"
    assert ActorId.from_str.__doc__ == "Parse ActorId from string (UUID format)"
    assert str(inspect.signature(ActorId.from_str)) == "(s)"
    assert not hasattr(ActorId, "local") and not hasattr(ActorId, "is_local")
    assert not hasattr(NodeId, "from_str")


@pytest.mark.parametrize("cls", [NodeId, ActorId])
def test_random_ids_are_version_4_and_distinct(cls):
    ids = [cls(), cls(None), cls.generate(), cls.generate()]
    values = {i.id for i in ids}
    assert len(values) == 4
    assert all(uuid.UUID(int=v).version == 4 for v in values)
    assert all(isinstance(i, cls) for i in ids)


def test_text_forms_of_one_uuid_agree():
    forms = [U.hex, U.hex.upper(), str(U), "{" + str(U) + "}", U.urn, U.int]
    ids = [ActorId(f) for f in forms]
    assert all(i == ids[0] for i in ids)
    assert len({hash(i) for i in ids}) == 1
    assert {i.uuid() for i in ids} == {U.hex}
    assert {str(i) for i in ids} == {U.hex}
    assert NodeId(str(U)).id == U.int


def test_zero_and_wide_values():
    zero = NodeId(0)
    assert (str(zero), zero.uuid(), repr(zero), zero.is_local()) == ("0", "0", "NodeId(0)", True)
    assert NodeId.local().id == 0 and NodeId.local() is not NodeId.local()
    assert NodeId.local() != zero  # no value equality for NodeId
    assert not NodeId(1).is_local()
    assert str(ActorId(0)) == "0" * 32 and ActorId(0).uuid() == "0" * 32
    wide = 2**127 + 12345
    for cls in (NodeId, ActorId):
        i = cls(wide)
        assert i.id == wide
        assert i.uuid() == f"{wide:032x}"
        assert repr(i) == f"{cls.__name__}({wide})"
    assert ActorId(2**128 - 1).id == 2**128 - 1


class Index:
    def __index__(self):
        return 42


@pytest.mark.parametrize("value", [-1, 2**128, 1.5, "123", "not-a-uuid", " " + U.hex, U.hex + " ",
                                   "urn:uuid:" + U.hex, b"x", [1]])
@pytest.mark.parametrize("cls", [NodeId, ActorId])
def test_constructor_refusals(cls, value):
    with pytest.raises(ValueError) as e:
        cls(value)
    assert str(e.value) == f"{cls.__name__} must be a UUID string or integer"


def test_constructor_takes_index_objects_and_keywords():
    assert ActorId(Index()).id == 42
    assert ActorId(id=7).id == 7
    assert ActorId(True).id == 1
    with pytest.raises(TypeError):
        ActorId(1, 2)
    with pytest.raises(TypeError):
        ActorId(x=1)


@pytest.mark.parametrize("text, value", [
    ("123", 123), ("+123", 123), ("0", 0), (str(2**128 - 1), 2**128 - 1), (str(U), U.int), (U.hex, U.int),
])
def test_from_str(text, value):
    assert ActorId.from_str(text).id == value
    assert ActorId.from_str(s=text).id == value


@pytest.mark.parametrize("text", ["", "+", "-1", " 1", "1 ", str(2**128), "0x10", "1_000"])
def test_from_str_refusals(text):
    with pytest.raises(ValueError) as e:
        ActorId.from_str(text)
    assert str(e.value) == f"Invalid ActorId format: '{text}'. Expected UUID string or integer"


def test_from_str_wants_a_str():
    with pytest.raises(TypeError, match="'s'"):
        ActorId.from_str(5)


def test_hash_is_fixed_across_processes():
    # Python's own hash of the 16 little-endian bytes under PYTHONHASHSEED=0.
    oracle = {0: 8556445246977061536, 5: -919969618110616173, 2**127 + 12345: 2658946548201613049}
    for value, expected in oracle.items():
        assert hash(ActorId(value)) == expected


def test_hash_matches_bytes_hash_in_a_seeded_interpreter(python_subprocess):
    values = [1, 2**64, 2**128 - 1, U.int]
    code = f"print([hash(v.to_bytes(16, 'little')) for v in {values}])"
    out = python_subprocess(code, {"PYTHONHASHSEED": "0"})
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == str([hash(ActorId(v)) for v in values])


def test_comparisons():
    assert ActorId(5) == ActorId(5) and not (ActorId(5) != ActorId(5))
    assert ActorId(5) != ActorId(6)
    assert not (ActorId(5) == 5) and ActorId(5) != 5
    assert {ActorId(5): "a"}[ActorId(5)] == "a"
    assert len({ActorId(1), ActorId(1), ActorId(2)}) == 2
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(TypeError):
            eval(f"ActorId(1) {op} ActorId(2)")
    a, b = NodeId(1), NodeId(1)
    assert a != b and a == a
    with pytest.raises(TypeError):
        NodeId(1) < NodeId(2)


@pytest.mark.parametrize("cls", [NodeId, ActorId])
def test_immutable(cls):
    i = cls(1)
    with pytest.raises(AttributeError):
        i.id = 2
    with pytest.raises(AttributeError):
        i.other = 2
    assert i.id == 1
