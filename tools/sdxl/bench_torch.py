#!/usr/bin/python3
"""PyTorch's side of the SDXL benchmarks (bench/sdxl.cc runs it): the same
UNet call and VAE decode, written from the same layouts in reference.py,
run in float32 with channels-last tensors and tuned as tools/tensor/
bench_torch.py tunes PyTorch (jemalloc, OpenMP OpenBLAS, core type, thread
counts fixed before torch loads).

    /usr/bin/python3 tools/sdxl/bench_torch.py unet SIDE THREADS [REPEATS]
    /usr/bin/python3 tools/sdxl/bench_torch.py vae SIDE THREADS [REPEATS]

Prints one JSON object: seconds per call (the fastest and the median of
REPEATS timed calls after one warm-up call), peak resident kilobytes of
the process, and how PyTorch ran.
"""
import importlib.util
import json
import os
import resource
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# The tensor benchmarks' PyTorch script holds the tuning; it has this
# script's file name, so it is loaded by path.
_spec = importlib.util.spec_from_file_location("tensor_bench_torch",
                                               os.path.join(HERE, "..", "tensor", "bench_torch.py"))
tuning = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tuning)


def main():
    kind, side, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    if os.environ.get(tuning.TUNED) != str(threads):
        os.execve(sys.executable, [sys.executable] + sys.argv, tuning.tuned_env(threads))
    import torch
    import make_fixtures as M
    import make_manifests as MM
    import reference as R

    torch.set_num_threads(threads)
    torch.manual_seed(0)

    class Random(M.Weights):
        def make(self, name, *shape, norm=False):
            t = torch.randn(shape) * (0.02 if len(shape) > 1 else 0.1)
            if norm:
                t += 1
            if t.dim() == 4:
                t = t.contiguous(memory_format=torch.channels_last)
            self.stored[name] = t

    w = Random()
    with torch.no_grad():
        if kind == "unet":
            M.unet_weights(w, MM.UNET_XL, 2048)
            lat = torch.randn(2, 4, side, side).contiguous(memory_format=torch.channels_last)
            text = torch.randn(2, 77, 2048)
            cfg = dict(MM.UNET_XL)
            call = lambda: R.unet(w.stored, cfg, lat, 999.0, text, "plain")
        else:
            M.vae_weights(w, MM.VAE_XL, new_names=(True, True))
            z = torch.randn(1, 4, side // 8, side // 8).contiguous(memory_format=torch.channels_last)
            call = lambda: R.vae_decode(w.stored, MM.VAE_XL, z)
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


if __name__ == "__main__":
    main()
