"""The demo's package: what a run needs before it starts, and how its modules import each other."""

import ast
import importlib.util
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

# Runs `python -m korlith ARGV` with MODULE hidden, as if it were not
# installed, and prints which heavy modules the run had imported by the
# time it stopped.
HIDDEN_RUN = textwrap.dedent("""\
    import runpy, sys

    class Hide:
        def find_spec(self, name, path=None, target=None):
            if name == {module!r} or name.startswith({module!r} + "."):
                raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)

    sys.meta_path.insert(0, Hide())
    sys.argv = ["korlith", *{argv!r}]
    try:
        runpy.run_module("korlith", run_name="__main__", alter_sys=True)
    finally:
        print("imported:", sorted(m for m in ("numpy", "scipy", "sklearn")
                                  if m in sys.modules))
    """)


@pytest.mark.parametrize(("module", "argv", "install"), [
    ("matplotlib", ["demo"], 'pip install "korlith[demo]"'),
    ("matplotlib", ["demo", "--k", "5", "--out", "elsewhere"], 'pip install "korlith[demo]"'),
    ("distributed", ["demo", "--distributed"], 'pip install "korlith[distributed]"'),
    ("dask", ["demo", "--distributed", "--workers", "1"], 'pip install "korlith[distributed]"'),
])
def test_a_missing_extra_stops_the_demo_before_any_work(module, argv, install, tmp_path):
    done = subprocess.run([sys.executable, "-P", "-c", HIDDEN_RUN.format(module=module, argv=argv)],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 1, done.stderr
    assert install in done.stderr
    assert f"No module named '{module}'" in done.stderr
    assert "Traceback" not in done.stderr
    # No step ran: nothing loaded NumPy or the data, nothing was written.
    assert done.stdout == "imported: []\n"
    assert list(tmp_path.iterdir()) == []


def test_the_extra_check_names_every_missing_module_once_per_extra(monkeypatch):
    from korlith.demo import cli

    real = cli.importlib.import_module

    def import_module(name):
        if name in ("dask", "distributed"):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return real(name)

    monkeypatch.setattr(cli.importlib, "import_module", import_module)
    problem = cli.missing_extras(cli.ON_DASK_NEEDS)
    assert "dask (No module named 'dask'); distributed (No module named 'distributed')" in problem
    assert problem.endswith('pip install "korlith[distributed]"')
    assert cli.missing_extras(cli.IN_MEMORY_NEEDS) is None


def test_help_needs_no_extra(tmp_path):
    done = subprocess.run([sys.executable, "-P", "-c",
                           HIDDEN_RUN.format(module="matplotlib", argv=["demo", "--help"])],
                          cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "--labelled" in done.stdout


def _demo_imports(path: Path) -> set[str]:
    """The korlith.demo modules that a source file imports, wherever the
    import stands: at the top, inside a function, or for type checking."""
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module:
            found.add(node.module)
            # `from korlith.demo import stages` imports a module too.
            found.update(f"{node.module}.{alias.name}" for alias in node.names)
    return {name for name in found if name.startswith("korlith.demo.")}


def test_the_demo_modules_import_one_another_without_a_circle():
    folder = Path(importlib.util.find_spec("korlith.demo").origin).parent
    modules = {f"korlith.demo.{path.stem}": path for path in folder.glob("*.py")
               if path.stem != "__init__"}
    graph = {name: _demo_imports(path) & modules.keys() for name, path in modules.items()}

    # Depth-first search; a module met again while still on the path closes a circle.
    done: set[str] = set()

    def visit(name, path):
        if name in path:
            circle = path[path.index(name):] + [name]
            pytest.fail("import circle: " + " -> ".join(circle))
        if name in done:
            return
        for imported in sorted(graph[name]):
            visit(imported, [*path, name])
        done.add(name)

    for name in sorted(graph):
        visit(name, [])
