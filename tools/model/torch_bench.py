"""What the models' PyTorch benchmark scripts share: PyTorch tuned as
tools/tensor/bench_torch.py tunes it (jemalloc, OpenMP OpenBLAS, core type,
thread counts fixed before torch loads, by starting the interpreter again),
and the timing of one call printed as the benchmarks read it: one JSON
object with the fastest and the median of the timed calls after one warm-up
call, the peak resident kilobytes of the process and how PyTorch ran."""
import importlib.util
import json
import os
import resource
import sys
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
# The tensor benchmarks' PyTorch script holds the tuning; it is loaded by
# path, as the models' scripts share its file name.
_spec = importlib.util.spec_from_file_location("tensor_bench_torch",
                                               os.path.join(_HERE, "..", "tensor", "bench_torch.py"))
tuning = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tuning)


def tune(threads):
    """Starts this script again under the tuned environment unless it runs
    there already; returns torch set to `threads` threads."""
    if os.environ.get(tuning.TUNED) != str(threads):
        os.execve(sys.executable, [sys.executable] + sys.argv, tuning.tuned_env(threads))
    import torch
    torch.set_num_threads(threads)
    torch.manual_seed(0)
    return torch


def time_and_print(torch, call, repeats):
    with torch.no_grad():
        call()
        times = []
        for _ in range(repeats):
            start = time.perf_counter()
            call()
            times.append(time.perf_counter() - start)
    times.sort()
    tuning.torch = torch
    print(json.dumps({"seconds": times[0], "median": times[len(times) // 2],
                      "maxrss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                      "setup": tuning.setup_text()}))
