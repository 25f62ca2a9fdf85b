"""How the three functions bind their arguments and convert machine values.

Binding is shared by every function, so its messages are checked with all
three names; conversions are checked through `find_connected_components`,
whose `X.n` and `X.labeled_count` go through the 32-bit integer conversion.
"""

import decimal
import fractions
import functools
import sys
import warnings
from types import SimpleNamespace

import numpy as np
import pytest

from korlith.algorithms.src.densegrp.binaries import cluster_refine as cr_module
from korlith.algorithms.src.linkgraph.binaries import graph_components as gc_module
from korlith.algorithms.src.linkgraph.binaries import graph_propagate as gp_module

FUNCTIONS = {
    "cluster_refine": cr_module.cluster_refine,
    "weighted_label_propagation": gp_module.weighted_label_propagation,
    "find_connected_components": gc_module.find_connected_components,
}
fcc = gc_module.find_connected_components


class Trap:
    """Fails the test if anything of it is used: binding must fail first."""

    def __getattr__(self, name):
        raise AssertionError(f"attribute {name!r} read before binding failed")

    def __buffer__(self, flags):
        raise AssertionError("buffer requested before binding failed")

    def __int__(self):
        raise AssertionError("converted before binding failed")


T = Trap()


def valid_arguments(name):
    """Fresh arguments (positional, as a dict by parameter name) that bind and run."""
    if name == "cluster_refine":
        return {
            "points": np.array([[0.0, 0.0], [1.0, 1.0], [0.1, 0.1]]),
            "labels_in": np.array([0, 1, -1], dtype=np.int32),
        }
    if name == "weighted_label_propagation":
        from korlith.graphs import GraphWrapper

        return {
            "connections": GraphWrapper.from_rows([[1], [0]], np.int64),
            "weights": GraphWrapper.from_rows([[1.0], [1.0]], np.float32),
            "initial_labels": np.array([3, -1], dtype=np.int32),
        }
    from korlith.graphs import GraphWrapper

    return {
        "X": SimpleNamespace(n=4, labeled_indices=np.array([2]), labeled_count=1),
        "connections": GraphWrapper.from_rows([[1], [0, 2], [1], []], np.int64),
    }


def comparable(result):
    """A result in a form that == compares by value."""
    if isinstance(result, np.ndarray):
        return ("array", result.dtype.str, result.tolist())
    if isinstance(result, tuple):
        return tuple(comparable(r) for r in result)
    return result


@pytest.fixture
def function(request):
    """The function named by the test's `name` parameter."""
    return FUNCTIONS[request.node.callspec.params["name"]]


# ---------------------------------------------------------------- binding

ARITY = [
    ("find_connected_components", (T, T, T), {}, "exactly", 2, 3),
    ("find_connected_components", (), {}, "exactly", 2, 0),
    ("find_connected_components", (T,), {}, "exactly", 2, 1),
    ("find_connected_components", (), {"connections": T}, "exactly", 2, 0),
    ("find_connected_components", (), {"X": T}, "exactly", 2, 1),
    # The required parameter that no keyword names decides the count.
    ("find_connected_components", (T,), {"X": T}, "exactly", 2, 1),
    ("cluster_refine", (T,), {}, "at least", 2, 1),
    ("cluster_refine", (), {}, "at least", 2, 0),
    ("cluster_refine", (), {"labels_in": T}, "at least", 2, 0),
    ("cluster_refine", (), {"points": T}, "at least", 2, 1),
    ("cluster_refine", (), {"points": T, "p": T}, "at least", 2, 1),
    ("cluster_refine", (T,) * 6, {}, "at most", 5, 6),
    ("cluster_refine", (T,) * 6, {"p": T}, "at most", 5, 6),
    ("weighted_label_propagation", (T,) * 6, {}, "at most", 5, 6),
    ("weighted_label_propagation", (T, T), {}, "at least", 3, 2),
    ("weighted_label_propagation", (), {"weights": T, "initial_labels": T}, "at least", 3, 0),
    ("weighted_label_propagation", (T,), {"initial_labels": T}, "at least", 3, 1),
    ("weighted_label_propagation", (T, T), {"tolerance": T}, "at least", 3, 2),
]


@pytest.mark.parametrize("name, args, kwargs, bound, count, given", ARITY)
def test_arity_messages(function, name, args, kwargs, bound, count, given):
    with pytest.raises(TypeError) as info:
        function(*args, **kwargs)
    assert str(info.value) == (
        f"{name}() takes {bound} {count} positional arguments ({given} given)"
    )


KEYWORD_ERRORS = [
    ("cluster_refine", (T, T), {"points": T}, "multiple values for keyword argument 'points'"),
    ("cluster_refine", (T, T, T), {"metric": T}, "multiple values for keyword argument 'metric'"),
    ("cluster_refine", (T, T), {"foo": T}, "an unexpected keyword argument 'foo'"),
    ("cluster_refine", (T, T), {"p": T, "foo": T}, "an unexpected keyword argument 'foo'"),
    ("cluster_refine", (T,), {"labels_in": T, "Points": T}, "an unexpected keyword argument 'Points'"),
    ("find_connected_components", (T, T), {"X": T}, "multiple values for keyword argument 'X'"),
    ("find_connected_components", (T, T), {"x": T}, "an unexpected keyword argument 'x'"),
    ("find_connected_components", (T,), {"connections": T, "foo": T}, "an unexpected keyword argument 'foo'"),
    # Keywords are examined in call order: the first offending one is named.
    ("find_connected_components", (T, T), {"zzz": T, "X": T}, "an unexpected keyword argument 'zzz'"),
    ("find_connected_components", (T, T), {"X": T, "zzz": T}, "multiple values for keyword argument 'X'"),
    ("weighted_label_propagation", (T, T, T), {"weights": T}, "multiple values for keyword argument 'weights'"),
    ("weighted_label_propagation", (T, T, T), {"tol": T}, "an unexpected keyword argument 'tol'"),
    ("weighted_label_propagation", (T, T, T, T), {"max_iterations": T}, "multiple values for keyword argument 'max_iterations'"),
]


@pytest.mark.parametrize("name, args, kwargs, message", KEYWORD_ERRORS)
def test_keyword_messages(function, name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        function(*args, **kwargs)
    assert str(info.value) == f"{name}() got {message}"


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_non_string_keyword_in_a_vectorcall(function, name):
    capi = pytest.importorskip("_testcapi")
    count = {"cluster_refine": 2, "weighted_label_propagation": 3}.get(name, 2)
    # Every required parameter filled by position, one keyword that is no str.
    with pytest.raises(TypeError) as info:
        capi.pyobject_vectorcall(function, (T,) * count + (T,), (1,))
    assert str(info.value) == f"{name}() keywords must be strings"


def test_non_string_keyword_before_a_missing_required_parameter():
    # The missing parameter is found first and reported by its position.
    capi = pytest.importorskip("_testcapi")
    with pytest.raises(TypeError) as info:
        capi.pyobject_vectorcall(fcc, (T, T), (1,))
    assert str(info.value) == (
        "find_connected_components() takes exactly 2 positional arguments (1 given)"
    )


GENERIC_CALLS = [
    lambda f: f(**{1: T}),
    lambda f: f(T, T, **{1: T}),
    lambda f: f(T, **{"connections": T, 2: T}),
    lambda f: f.__call__(T, **{1: T}),
    lambda f: functools.partial(f, T)(**{1: T}),
    lambda f: functools.partial(f, T, **{"connections": T})(**{(): T}),
]


@pytest.mark.parametrize("call", GENERIC_CALLS)
def test_non_string_keyword_in_a_generic_call(call):
    with pytest.raises(TypeError) as info:
        call(fcc)
    assert str(info.value) == "keywords must be strings"


def test_non_string_keyword_through_the_c_generic_call():
    capi = pytest.importorskip("_testcapi")
    with pytest.raises(TypeError) as info:
        capi.pyvectorcall_call(fcc, (T,), {1: T})
    assert str(info.value) == "keywords must be strings"


class Named(str):
    pass


def runtime_name(text):
    # Built piece by piece, so it is equal to the parameter name without
    # being the interned object itself.
    name = "".join(list(text))
    assert name == text and (len(text) == 1 or name is not sys.intern(text))
    return name


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
@pytest.mark.parametrize(
    "spell", [lambda s: s, runtime_name, Named], ids=["interned", "runtime", "str-subclass"]
)
def test_keywords_match_by_identity_or_equality(function, name, spell):
    expected = comparable(function(*valid_arguments(name).values()))
    arguments = valid_arguments(name)
    assert comparable(function(**{spell(k): v for k, v in arguments.items()})) == expected
    first, *rest = valid_arguments(name).items()
    got = function(first[1], **{spell(k): v for k, v in rest})
    assert comparable(got) == expected


@pytest.mark.parametrize(
    "call",
    [
        lambda f, x, g: f(x, g),
        lambda f, x, g: f.__call__(x, g),
        lambda f, x, g: f.__call__(x, connections=g),
        lambda f, x, g: functools.partial(f, x)(g),
        lambda f, x, g: functools.partial(f, connections=g)(x),
        lambda f, x, g: functools.partial(f, connections=g)(X=x),
        lambda f, x, g: f(*[x, g]),
        lambda f, x, g: f(*[x], **{"connections": g}),
        lambda f, x, g: f(**dict(X=x, connections=g)),
        lambda f, x, g: type(f).__call__(f, x, g),
    ],
)
def test_every_call_protocol_gives_the_same_result(call):
    expected = comparable(fcc(*valid_arguments("find_connected_components").values()))
    x, g = valid_arguments("find_connected_components").values()
    assert comparable(call(fcc, x, g)) == expected


def test_generic_call_through_the_c_api():
    capi = pytest.importorskip("_testcapi")
    x, g = valid_arguments("find_connected_components").values()
    expected = comparable(fcc(x, g))
    assert comparable(capi.pyvectorcall_call(fcc, (x,), {"connections": g})) == expected
    assert comparable(capi.pyobject_fastcalldict(fcc, (), {"X": x, "connections": g})) == expected


def test_stored_on_a_class_it_binds_the_instance_as_x():
    x, g = valid_arguments("find_connected_components").values()

    class Input:
        f = fcc
        n = x.n
        labeled_indices = x.labeled_indices
        labeled_count = x.labeled_count

    assert Input.f is fcc
    assert comparable(Input().f(g)) == comparable(fcc(x, g))
    assert comparable(Input().f(connections=g)) == comparable(fcc(x, g))
    with pytest.raises(TypeError) as info:
        Input().f(g, g)
    assert str(info.value) == (
        "find_connected_components() takes exactly 2 positional arguments (3 given)"
    )


# ------------------------------------------------------------ conversions


class IntSub(int):
    pass


class IntVia:
    """Converts through __int__ only (no __index__)."""

    def __init__(self, result):
        self.result = result

    def __int__(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class IndexOnly:
    def __index__(self):
        return 2


def nodes_for(n):
    """find_connected_components over isolated nodes, with X.n given as `n`."""
    x = SimpleNamespace(n=n, labeled_indices=None, labeled_count=0)
    components, labels = fcc(x, IsolatedNodes())
    return len(components), len(labels)


class IsolatedNodes:
    def to_numpy(self, i):
        return np.zeros(0, dtype=np.int64)


@pytest.mark.parametrize(
    "value, expected",
    [
        (3, 3),
        (2.9, 2),
        (-0.9, 0),
        (True, 1),
        (False, 0),
        (IntSub(3), 3),
        (np.int64(3), 3),
        (np.int8(2), 2),
        (np.float64(2.7), 2),
        (decimal.Decimal("2.5"), 2),
        (fractions.Fraction(7, 2), 3),
        (IntVia(4), 4),
    ],
)
def test_count_converts_to_a_32_bit_integer(value, expected):
    assert nodes_for(value) == (expected, expected)


@pytest.mark.parametrize(
    "value, error, message",
    [
        ("2", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        ([2], TypeError, "an integer is required"),
        (b"2", TypeError, "an integer is required"),
        (IndexOnly(), TypeError, "an integer is required"),
        (2**31, OverflowError, None),
        (-(2**31) - 1, OverflowError, None),
        (2**64, OverflowError, None),
        (IntVia(2**31), OverflowError, None),
        (float("nan"), ValueError, None),
        (float("inf"), OverflowError, None),
        (IntVia("3"), TypeError, "__int__ returned non-int (type str)"),
        (IntVia(3.0), TypeError, "__int__ returned non-int (type float)"),
        (IntVia(None), TypeError, "__int__ returned non-int (type NoneType)"),
    ],
)
def test_count_conversion_errors(value, error, message):
    with pytest.raises(error) as info:
        nodes_for(value)
    if message is not None:
        assert str(info.value) == message
    # Exactly the interpreter's type, not a subclass of our own.
    assert type(info.value) is error


def test_count_conversion_lets_an_error_of_its_own_through():
    raised = KeyError("mine")
    with pytest.raises(KeyError) as info:
        nodes_for(IntVia(raised))
    assert info.value is raised


def deprecated(type_name):
    return (
        f"__int__ returned non-int (type {type_name}).  The ability to return an instance "
        "of a strict subclass of int is deprecated, and may be removed in a future version "
        "of Python."
    )


@pytest.mark.parametrize("result, type_name, expected", [(IntSub(3), "IntSub", 3), (True, "bool", 1)])
def test_int_subclass_from_int_warns_and_is_used(result, type_name, expected):
    with pytest.warns(DeprecationWarning) as caught:
        assert nodes_for(IntVia(result)) == (expected, expected)
    assert [str(w.message) for w in caught] == [deprecated(type_name)]


def test_int_subclass_from_int_fails_when_warnings_are_errors():
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning) as info:
            nodes_for(IntVia(IntSub(3)))
    assert str(info.value) == deprecated("IntSub")


def labelled_for(count):
    """The per-node labels of four isolated nodes, all four listed as labelled."""
    x = SimpleNamespace(n=4, labeled_indices=np.arange(4), labeled_count=count)
    return fcc(x, IsolatedNodes())[1].tolist()


@pytest.mark.parametrize(
    "count, expected",
    [
        (2.9, [1, 1, 0, 0]),
        (True, [1, 0, 0, 0]),
        (np.int32(3), [1, 1, 1, 0]),
        (IntVia(1), [1, 0, 0, 0]),
        (-5, [0, 0, 0, 0]),
        (-(2**31), [0, 0, 0, 0]),
        (0.99, [0, 0, 0, 0]),
    ],
)
def test_labeled_count_converts_to_a_32_bit_integer(count, expected):
    assert labelled_for(count) == expected


@pytest.mark.parametrize(
    "count, error, message",
    [
        ("2", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        (2**31, OverflowError, None),
        (float("nan"), ValueError, None),
        (IntVia("1"), TypeError, "__int__ returned non-int (type str)"),
    ],
)
def test_labeled_count_conversion_errors(count, error, message):
    with pytest.raises(error) as info:
        labelled_for(count)
    if message is not None:
        assert str(info.value) == message
