#!/usr/bin/python3
"""PyTorch's side of the Flux benchmarks (bench/flux.cc runs it): the same
networks written from the same descriptions in reference.py, run in
float32 with channels-last tensors and tuned as tools/model/torch_bench.py
says.

    /usr/bin/python3 tools/flux/bench_torch.py ae_decode SIDE THREADS [REPEATS]

Prints one JSON object: seconds per call (the fastest and the median of
REPEATS timed calls after one warm-up call), peak resident kilobytes of
the process, and how PyTorch ran.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "model"))
import torch_bench  # noqa: E402


def main():
    kind, side, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    if kind != "ae_decode":
        sys.exit(f"unknown benchmark {kind}")
    torch = torch_bench.tune(threads)
    import make_fixtures as M
    import reference as R

    M.BASE, M.MULT, M.BLOCKS = 128, (1, 2, 4, 4), 2  # the real configuration
    wt = {}
    for name, t in M.autoencoder_weights().items():
        t = t.float()
        if t.dim() == 4:
            t = t.contiguous(memory_format=torch.channels_last)
        wt[name] = t
    z = torch.randn(1, M.LATENT, side // 8, side // 8).contiguous(memory_format=torch.channels_last)
    torch_bench.time_and_print(torch, lambda: R.decode(wt, z, M.SHIFT, M.SCALE), repeats)


if __name__ == "__main__":
    main()
