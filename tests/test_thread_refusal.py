"""Kernels on a system that refuses to start threads.

A kernel given several threads starts them with std::thread; where the
system refuses one (a process or cgroup thread limit reached), the threads
that did start finish their own pieces and the calling thread takes the
rest, so the answer is still the one thread's.  The refusal is made real in
a child process by a seccomp filter that fails every new thread with
EAGAIN, as a thread limit does (RLIMIT_NPROC does not bind root, who runs
CI); the child forks nothing and ends with os._exit, so no thread is
needed after the filter is in place.
"""

import platform

import pytest

# (clone, clone3) by machine, and the audit architecture seccomp reports.
SYSCALLS = {
    "x86_64": (56, 435, 0xC000003E),
    "aarch64": (220, 435, 0xC00000B7),
}

CHILD = """
import ctypes, os, sys, threading
import numpy as np
from korlith import _kernels as kernels

CLONE, CLONE3, ARCH = {syscalls}
N_JOBS = 4

rng = np.random.default_rng(0)
edges = rng.integers(0, 3000, (4000, 2))
calls = {{
    "edge_components": lambda n_jobs: kernels.edge_components(edges, 3000, n_jobs),
    "contract_edges": lambda n_jobs: kernels.contract_edges(edges, n_jobs),
}}
# A few edges per thread already take the parallel paths.
kernels._set_thresholds(edges_per_thread=8, nodes_per_thread=8, edges_between_checks=1000)
want = {{name: call(1) for name, call in calls.items()}}


class Instruction(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8),
                ("jf", ctypes.c_uint8), ("k", ctypes.c_uint32)]


class Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_uint16), ("filter", ctypes.POINTER(Instruction))]


LOAD, JEQ, JSET, RET = 0x20, 0x15, 0x45, 0x06
ALLOW, ERRNO = 0x7FFF0000, 0x00050000
CLONE_THREAD = 0x00010000
program = [
    Instruction(LOAD, 0, 0, 4),                 # the architecture
    Instruction(JEQ, 1, 0, ARCH),
    Instruction(RET, 0, 0, ALLOW),
    Instruction(LOAD, 0, 0, 0),                 # the system call
    Instruction(JEQ, 0, 1, CLONE3),             # clone3: "not here", so
    Instruction(RET, 0, 0, ERRNO | 38),         # glibc falls back on clone
    Instruction(JEQ, 0, 3, CLONE),
    Instruction(LOAD, 0, 0, 16),                # clone's flags, low half
    Instruction(JSET, 0, 1, CLONE_THREAD),
    Instruction(RET, 0, 0, ERRNO | 11),         # a new thread: EAGAIN
    Instruction(RET, 0, 0, ALLOW),
]
code = (Instruction * len(program))(*program)
libc = ctypes.CDLL(None, use_errno=True)
libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p,
                       ctypes.c_ulong, ctypes.c_ulong]
if libc.prctl(38, 1, None, 0, 0) != 0:          # PR_SET_NO_NEW_PRIVS
    sys.exit("PR_SET_NO_NEW_PRIVS: " + os.strerror(ctypes.get_errno()))
fprog = Program(len(program), code)
if libc.prctl(22, 2, ctypes.byref(fprog), 0, 0) != 0:   # PR_SET_SECCOMP, filter
    sys.exit("PR_SET_SECCOMP: " + os.strerror(ctypes.get_errno()))

try:
    threading.Thread(target=int).start()
except RuntimeError:
    pass
else:
    sys.exit("the filter let a thread start")

for name, call in calls.items():
    got = call(N_JOBS)
    if not np.array_equal(got, want[name]):
        sys.exit(name + " gave another answer without its threads")
print("same answers", flush=True)
sys.stdout.flush()
os._exit(0)
"""


def test_kernels_finish_on_the_calling_thread_when_threads_are_refused(run_python):
    machine = platform.machine()
    assert machine in SYSCALLS, f"no system call numbers for {machine}"
    done = run_python(CHILD.format(syscalls=SYSCALLS[machine]))
    assert done.stdout.split() == ["same", "answers"]
