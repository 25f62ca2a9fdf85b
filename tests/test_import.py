"""What importing the native modules gives, and how an import fails.

Everything that could leave process-wide state behind (reloads, failed
imports, a second interpreter, loading under another name) runs in a child
interpreter through the ``run_python`` fixture.
"""

import builtins
import importlib
import importlib.util
import json
import sys

import numpy as np
import pytest

PACKAGES = {
    "cluster_refine": "korlith.algorithms.src.densegrp.binaries",
    "graph_propagate": "korlith.algorithms.src.linkgraph.binaries",
    "graph_components": "korlith.algorithms.src.linkgraph.binaries",
}
FUNCTIONS = {
    "cluster_refine": "cluster_refine",
    "graph_propagate": "weighted_label_propagation",
    "graph_components": "find_connected_components",
}
# Names the module-level statements bind besides the function and `np`.
EXTRA_NAMES = {
    "cluster_refine": {"DistanceMetric"},
    "graph_propagate": {"perf_counter"},
    "graph_components": set(),
}
MODULES = sorted(PACKAGES)

FCC_DOC = (
    "find_connected_components(X, connections) -> tuple\n"
    "\n"
    "    Finds the connected components in a graph and flags them based on whether there are any \n"
    "    labeled datapoint associated to them.\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    X : _AlgorithmInput\n"
    "        Input data object containing node information and methods to access labeled indices \n"
    "        and other metadata.\n"
    "    \n"
    "    connections : GraphWrapper\n"
    "        An object representing the graph structure.\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    tuple\n"
    "        A tuple containing:\n"
    "        - components (list of tuples): A list of connected components where each component is \n"
    "          represented as a tuple `(nodes, is_labeled)`. `nodes` is a list of node indices in the \n"
    "          component, and `is_labeled` is a flag if the component contains at least one labeled datapoint.\n"
    "        - vertix_component_label (np.ndarray): A 1D numpy array where the value at each index \n"
    "          corresponds to the flag whether the vertix belongs to a component with at least labeled datapoint.\n"
    "    "
)
WLP_DOC = (
    "weighted_label_propagation(connections, weights, int[::1] initial_labels, "
    "size_t max_iterations=50000, double tolerance=1e-3) -> ndarray\n"
    "\n"
    "    Performs weighted label propagation on the data graph represented by "
    "`connetions` and `weights`.\n"
    "\n"
    "    Parameters:\n"
    "    ----------------\n"
    "    connections: GraphWrapper\n"
    "        adjacency list (2D array where each row lists neighbors of a node)\n"
    "    weights: GraphWrapper\n"
    "        same shape as connections, stores weights for connections\n"
    "    initial_labels: iterable\n"
    "        initial labels for nodes (-1 for unlabeled nodes)\n"
    "    max_iterations: int\n"
    "        maximum number of iterations\n"
    "    tolerance: float\n"
    "        convergence threshold\n"
    "    "
)
CR_DOC = (
    "cluster_refine(double[:, ::1] points, ndarray labels_in, str metric='minkowski', "
    "int p=2, int threshold=-1)"
)
ATTRIBUTES = {
    "cluster_refine": (CR_DOC, ("minkowski", 2, -1)),
    "graph_propagate": (WLP_DOC, (50000, 0.001)),
    "graph_components": (FCC_DOC, None),
}

NUMPY_IMPORT_ERROR = (
    "numpy.core.multiarray failed to import (auto-generated because you didn't call "
    "'numpy.import_array()' after cimporting numpy; use '<void>numpy._import_array' to "
    "disable if you are certain you don't need it)."
)


def qualname(short):
    return f"{PACKAGES[short]}.{short}"


@pytest.fixture(params=MODULES)
def short(request):
    return request.param


@pytest.fixture
def module(short):
    return importlib.import_module(qualname(short))


# ------------------------------------------------------------ namespace


def test_namespace_holds_exactly_the_statements_and_spec_copies(short, module):
    spec = module.__spec__
    expected = {
        "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
        "__builtins__", "__test__", "np", FUNCTIONS[short],
    } | EXTRA_NAMES[short]
    assert set(vars(module)) == expected
    assert module.__name__ == qualname(short)
    assert module.__doc__ is None
    assert module.np is np
    assert module.__builtins__ is builtins
    assert type(module.__test__) is dict and module.__test__ == {}
    assert module.__file__ == spec.origin
    assert module.__loader__ is spec.loader
    assert module.__package__ == spec.parent == PACKAGES[short]
    assert not hasattr(module, "__path__")
    assert sys.modules[qualname(short)] is module


def test_imported_names_are_the_modules_own(short, module):
    if short == "cluster_refine":
        from sklearn.metrics import DistanceMetric

        assert module.DistanceMetric is DistanceMetric
    elif short == "graph_propagate":
        from time import perf_counter

        assert module.perf_counter is perf_counter


def test_function_attributes(short, module):
    function = getattr(module, FUNCTIONS[short])
    doc, defaults = ATTRIBUTES[short]
    assert function.__name__ == function.__qualname__ == FUNCTIONS[short]
    assert function.__module__ == qualname(short)
    assert function.__doc__ == doc
    assert function.__defaults__ == defaults
    if defaults is not None:
        # Built once at import: the same tuple every time, ints that are not
        # bools and a real that is a float.
        assert function.__defaults__ is function.__defaults__
        assert [type(d) for d in function.__defaults__] == [type(d) for d in defaults]


def test_search_routine_is_not_reachable(module):
    assert not hasattr(module, "bfs")


# ------------------------------------------------------ import again, reload


@pytest.mark.parametrize("short_name", MODULES)
def test_reimport_and_reload_keep_the_module_and_its_namespace(run_python, short_name):
    run_python(
        f"""
        import importlib, sys
        name = {qualname(short_name)!r}
        m = importlib.import_module(name)
        del m.np
        m.extra = 1
        assert importlib.reload(m) is m
        assert not hasattr(m, "np") and m.extra == 1
        del sys.modules[name]
        again = importlib.import_module(name)
        assert again is m
        assert not hasattr(m, "np") and m.extra == 1
        assert sys.modules[name] is m
        """
    )


def test_deleted_np_fails_the_next_call_with_name_error(run_python):
    run_python(
        f"""
        import importlib, types
        m = importlib.import_module({qualname("graph_components")!r})
        del m.np
        importlib.reload(m)
        x = types.SimpleNamespace(n=1, labeled_indices=None, labeled_count=0)
        try:
            m.find_connected_components(x, None)
        except NameError as e:
            assert str(e) == "name 'np' is not defined", e
        else:
            raise AssertionError("no NameError")
        """
    )


@pytest.mark.parametrize("short_name", MODULES)
def test_exec_on_a_second_module_object_is_refused(run_python, short_name):
    # Two create steps before any exec step give two module objects; only
    # the first one executed becomes the module.
    run_python(
        f"""
        import _imp, importlib.util, sys
        spec = importlib.util.find_spec({qualname(short_name)!r})
        first = _imp.create_dynamic(spec)
        second = _imp.create_dynamic(spec)
        assert first is not second
        _imp.exec_dynamic(first)
        try:
            _imp.exec_dynamic(second)
        except RuntimeError as e:
            assert str(e) == (
                "Module '{short_name}' has already been imported. "
                "Re-initialisation is not supported."
            ), e
        else:
            raise AssertionError("second exec accepted")
        assert _imp.exec_dynamic(first) == 0
        assert sys.modules[spec.name] is first
        assert _imp.create_dynamic(spec) is first
        """
    )


# --------------------------------------------------------- the create step


CREATE_WITH_SPEC = """
import _imp, importlib.util, json, sys
path = importlib.util.find_spec({name!r}).origin

class Spec:
    # The loader reads `origin` first to find the library; what the module's
    # own create step reads afterwards is what the test varies.
    def __init__(self, later, locations):
        self.name = {name!r}
        self.loader = "the loader"
        self.parent = "the parent"
        self.submodule_search_locations = locations
        self._later = later
        self._reads = 0

    @property
    def origin(self):
        self._reads += 1
        if self._reads == 1:
            return path
        if self._later == "missing":
            raise AttributeError("origin")
        return self._later

m = _imp.create_dynamic(Spec({later!r}, {locations!r}))
created = {{k: v for k, v in vars(m).items()}}
_imp.exec_dynamic(m)
print(json.dumps({{"created": created, "after": sorted(vars(m))}}))
"""


@pytest.mark.parametrize(
    "later, locations, file_entry, path_entry",
    [
        ("/some/file.so", None, {"__file__": "/some/file.so"}, {}),
        (None, None, {"__file__": None}, {}),
        ("missing", None, {}, {}),
        ("/some/file.so", ["/a", "/b"], {"__file__": "/some/file.so"}, {"__path__": ["/a", "/b"]}),
        ("/some/file.so", [], {"__file__": "/some/file.so"}, {"__path__": []}),
    ],
    ids=["origin", "origin-none", "no-origin", "search-locations", "empty-locations"],
)
def test_create_step_copies_the_spec(run_python, later, locations, file_entry, path_entry):
    name = qualname("graph_components")
    out = run_python(CREATE_WITH_SPEC.format(name=name, later=later, locations=locations))
    got = json.loads(out.stdout)
    assert got["created"] == {
        "__name__": name,
        "__doc__": None,
        "__package__": "the parent",
        "__loader__": "the loader",
        "__spec__": None,
        **file_entry,
        **path_entry,
    }
    assert set(got["after"]) == set(got["created"]) | {
        "__builtins__", "np", "find_connected_components", "__test__",
    }


def test_loading_under_the_short_name(run_python):
    name = qualname("graph_components")
    run_python(
        f"""
        import importlib.util, sys
        path = importlib.util.find_spec({name!r}).origin
        spec = importlib.util.spec_from_file_location("graph_components", path)
        m = importlib.util.module_from_spec(spec)
        sys.modules["graph_components"] = m
        spec.loader.exec_module(m)
        assert m.__name__ == "graph_components"
        # The qualified entry was free, so the module took it as well.
        assert sys.modules[{name!r}] is m
        assert m.find_connected_components.__module__ == {name!r}
        import {name} as qualified
        assert qualified is m
        """
    )


def test_loading_under_the_short_name_after_the_qualified_import(run_python):
    name = qualname("graph_components")
    run_python(
        f"""
        import importlib.util, sys
        import {name} as qualified
        path = importlib.util.find_spec({name!r}).origin
        spec = importlib.util.spec_from_file_location("graph_components", path)
        # One module object per process: the create step hands back the one
        # there is.
        assert importlib.util.module_from_spec(spec) is qualified
        """
    )


# ----------------------------------------------------- failing exec steps

FAKE_NUMPY = """
import pathlib, sys
fake = pathlib.Path("fake")
(fake / "numpy").mkdir(parents=True)
(fake / "numpy" / "__init__.py").write_text("raise RuntimeError('this numpy is broken')\\n")
sys.path.insert(0, str(fake))
"""


def failing_import(name, expected_type, cause_setup, undo):
    """A child script: the import fails as expected, then succeeds once undone."""
    return f"""
import importlib, sys, traceback
{cause_setup}
try:
    importlib.import_module({name!r})
except BaseException as e:
    error = e
else:
    raise AssertionError("import succeeded")
assert type(error) is {expected_type}, repr(error)
print(str(error))
entries = [f.name for f in traceback.extract_tb(error.__traceback__)]
# The frame's entry; NumPy's own frames may follow it.
assert "init {name}" in entries, entries
assert {name!r} not in sys.modules
assert getattr(error, "__cause__", None) is None and error.__context__ is None
assert not hasattr(sys, "last_exc")
{undo}
m = importlib.import_module({name!r})
assert sys.modules[{name!r}] is m
assert m.__test__ == {{}}
"""


@pytest.mark.parametrize("short_name", MODULES)
def test_a_numpy_that_fails_to_import(run_python, short_name):
    name = qualname(short_name)
    out = run_python(
        failing_import(name, "ImportError", FAKE_NUMPY, "sys.path.remove(str(fake))")
    )
    assert out.stdout.strip() == NUMPY_IMPORT_ERROR
    # The failure reaches the importer and nothing else: no log on stderr.
    assert out.stderr == ""


@pytest.mark.parametrize(
    "replaced, reported",
    [
        (["ndarray"], "ndarray"),
        (["dtype"], "dtype"),
        (["ufunc"], "ufunc"),
        (["signedinteger"], "signedinteger"),
        # Looked up in a fixed order, so the first replaced one is named.
        (["ufunc", "ndarray", "flatiter"], "flatiter"),
    ],
)
def test_numpy_attribute_that_is_not_a_type(run_python, replaced, reported):
    name = qualname("graph_components")
    out = run_python(
        failing_import(
            name,
            "TypeError",
            f"import numpy; real = {{a: getattr(numpy, a) for a in {replaced!r}}}; "
            f"[setattr(numpy, a, object()) for a in real]",
            "[setattr(numpy, a, t) for a, t in real.items()]",
        )
    )
    assert out.stdout.strip() == f"numpy.{reported} is not a type object"


def test_ndarray_smaller_than_the_headers_say(run_python):
    name = qualname("graph_components")
    out = run_python(
        failing_import(
            name,
            "ValueError",
            "import numpy; real = numpy.ndarray; numpy.ndarray = type('tiny', (), {})",
            "numpy.ndarray = real",
        )
    )
    text = out.stdout.strip()
    prefix = "numpy.ndarray size changed, may indicate binary incompatibility. Expected "
    assert text.startswith(prefix)
    expected, got = text[len(prefix):].split(" from C header, got ")
    assert got == f"{type('tiny', (), {}).__basicsize__} from PyObject"
    assert int(expected) > int(got.split()[0])


# A class whose instances are far larger than any structure in the headers.
LARGE_TYPE = "type('large', (), {'__slots__': tuple(f's{i}' for i in range(512))})"


@pytest.mark.parametrize("attribute", ["generic", "character", "number"])
def test_abstract_scalar_type_larger_than_expected_warns(run_python, attribute):
    name = qualname("graph_components")
    out = run_python(
        f"""
        import importlib, warnings, numpy
        large = {LARGE_TYPE}
        real = numpy.{attribute}
        numpy.{attribute} = large
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            m = importlib.import_module({name!r})
        numpy.{attribute} = real
        assert [w.category for w in caught] == [RuntimeWarning], caught
        print(caught[0].message)
        print(large.__basicsize__)
        """
    )
    message, size = out.stdout.splitlines()
    assert message == (
        f"numpy.{attribute} size changed, may indicate binary incompatibility. "
        f"Expected {object.__basicsize__} from C header, got {size} from PyObject"
    )


def test_size_warning_as_error_fails_the_import(run_python):
    name = qualname("graph_components")
    out = run_python(
        failing_import(
            name,
            "RuntimeWarning",
            "import numpy, warnings; real = numpy.generic; "
            f"numpy.generic = {LARGE_TYPE}; warnings.simplefilter('error')",
            "numpy.generic = real; warnings.resetwarnings()",
        )
    )
    assert out.stdout.startswith("numpy.generic size changed")


@pytest.mark.parametrize("attribute", ["dtype", "broadcast", "ndarray", "ufunc", "flatiter"])
def test_array_type_larger_than_expected_is_accepted_silently(run_python, attribute):
    # `ndarray` is what views check against; a larger one is still accepted.
    name = qualname("graph_components")
    run_python(
        f"""
        import importlib, warnings, numpy
        numpy.{attribute} = {LARGE_TYPE}
        warnings.simplefilter("error")
        importlib.import_module({name!r})
        """
    )


def test_a_missing_numpy_attribute_propagates(run_python):
    name = qualname("graph_components")
    out = run_python(
        failing_import(
            name,
            "AttributeError",
            "import numpy; real = numpy.flatiter; del numpy.flatiter",
            "numpy.flatiter = real",
        )
    )
    assert "flatiter" in out.stdout


# ------------------------------------------------------ other interpreters

SUBINTERPRETER = """
import importlib, json, sys
name = {name!r}
importlib.import_module(name)
code = '''
import json
try:
    import {name}
    result = None
except BaseException as e:
    result = [type(e).__name__, str(e)]
with open("result.json", "w") as f:
    json.dump(result, f)
'''
try:
    import _testcapi
    ran = _testcapi.run_in_subinterp(code)
except ImportError:
    try:
        import _interpreters
        interp = _interpreters.create(_interpreters.new_config("legacy"))
        _interpreters.run_string(interp, code)
        _interpreters.destroy(interp)
    except Exception as e:
        print(json.dumps("unavailable: " + repr(e)))
        raise SystemExit(0)
with open("result.json") as f:
    print(f.read())
# The first interpreter keeps its module.
assert sys.modules[name].__test__ == {{}}
"""


@pytest.mark.parametrize("short_name", MODULES)
def test_second_interpreter_is_refused(run_python, short_name):
    out = run_python(SUBINTERPRETER.format(name=qualname(short_name)))
    result = json.loads(out.stdout)
    if isinstance(result, str):
        pytest.skip(f"no way to start a legacy subinterpreter: {result}")
    assert result == [
        "ImportError",
        "Interpreter change detected - this module can only be loaded into one "
        "interpreter per process.",
    ]
