"""How korlith turns n_jobs into a thread count: once, in Python, within the
processors the process may use (its CPU affinity and its control group's
CPU quota), and the count then passed to the kernels as it is."""

import doctest
import os

import numpy as np
import pytest

from korlith import _validation
from korlith._validation import _cgroup_cpu_quota, available_cpus, thread_count


def test_thread_count_docstring_runs():
    (test,) = doctest.DocTestFinder().find(thread_count, "thread_count",
                                           globs={"thread_count": thread_count,
                                                  "available_cpus": available_cpus})
    runner = doctest.DocTestRunner()
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


# (the process's /proc/self/cgroup, files under the cgroup root, quota)
CGROUPS = {
    "v2, no quota": ("0::/job\n", {"job/cpu.max": "max 100000\n"}, None),
    "v2, two and a half CPUs": ("0::/job\n", {"job/cpu.max": "250000 100000\n"}, 2.5),
    "v2, the parent's smaller quota binds": (
        "0::/a/b\n", {"a/cpu.max": "100000 100000\n", "a/b/cpu.max": "400000 100000\n"}, 1.0),
    "v2, no file": ("0::/job\n", {}, None),
    "v2, garbled file": ("0::/job\n", {"job/cpu.max": "lots\n"}, None),
    "v1, half a CPU": ("4:memory:/m\n3:cpu,cpuacct:/job\n",
                       {"cpu,cpuacct/job/cpu.cfs_quota_us": "50000\n",
                        "cpu,cpuacct/job/cpu.cfs_period_us": "100000\n"}, 0.5),
    "v1, no quota": ("3:cpu:/job\n", {"cpu/job/cpu.cfs_quota_us": "-1\n",
                                      "cpu/job/cpu.cfs_period_us": "100000\n"}, None),
    "no cgroup controller for the CPU": ("4:memory:/m\n", {"memory/m/cpu.max": "1 1\n"}, None),
}


@pytest.mark.parametrize("name", list(CGROUPS))
def test_cgroup_cpu_quota(tmp_path, name):
    membership, files, quota = CGROUPS[name]
    write(tmp_path / "self", membership)
    for relative, text in files.items():
        write(tmp_path / "root" / relative, text)
    assert _cgroup_cpu_quota(str(tmp_path / "root"), str(tmp_path / "self")) == quota


def test_no_proc_file_means_no_quota(tmp_path):
    assert _cgroup_cpu_quota(str(tmp_path), str(tmp_path / "missing")) is None


@pytest.mark.parametrize("quota, expected", [(None, None), (0.2, 1), (1.5, 2), (10**6, None)])
def test_available_cpus_is_the_affinity_cut_to_the_quota(monkeypatch, quota, expected):
    cpus = os.process_cpu_count() or 1
    monkeypatch.setattr(_validation, "_cgroup_cpu_quota", lambda: quota)
    assert available_cpus() == (cpus if expected is None else min(cpus, expected))
    assert thread_count(-1) == available_cpus()
    assert thread_count(-2) == max(available_cpus() - 1, 1)


def test_available_cpus_follows_the_affinity():
    allowed = os.sched_getaffinity(0)
    try:
        os.sched_setaffinity(0, {min(allowed)})
        assert available_cpus() == 1 and thread_count(-1) == 1
    finally:
        os.sched_setaffinity(0, allowed)


@pytest.mark.parametrize("value, error", [(0, ValueError), (1.5, TypeError), ("2", TypeError)])
def test_thread_count_refuses(value, error):
    with pytest.raises(error, match="n_jobs"):
        thread_count(value)


def test_components_pass_the_resolved_count_to_the_kernel(monkeypatch):
    from korlith import _kernels, api

    seen = []
    real = _kernels.edge_components

    def spy(edges, n, n_jobs=1):
        seen.append(n_jobs)
        return real(edges, n, n_jobs=n_jobs)

    monkeypatch.setattr(_kernels, "edge_components", spy)
    monkeypatch.setattr(_validation, "_cgroup_cpu_quota", lambda: 1.0)
    api.connected_components(np.array([[0, 1], [2, 3]]), n=5, n_jobs=-1)
    assert seen == [1]


def test_weak_components_of_a_matrix_pass_the_resolved_count_to_the_kernel(monkeypatch):
    from scipy import sparse

    from korlith import _kernels, api

    seen = []
    real = _kernels.csr_weak_components

    def spy(indptr, indices, labelled=None, n_jobs=1):
        seen.append(n_jobs)
        return real(indptr, indices, labelled, n_jobs=n_jobs)

    monkeypatch.setattr(_kernels, "csr_weak_components", spy)
    monkeypatch.setattr(_validation, "_cgroup_cpu_quota", lambda: 2.0)
    graph = sparse.csr_array(np.array([[0, 1, 0], [0, 0, 0], [0, 0, 0]], np.float32))
    components = api.connected_components(graph, n_jobs=-1)
    assert components.members == [[0, 1], [2]]
    assert seen == [min(2, os.process_cpu_count() or 1)]
