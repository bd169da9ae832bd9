#!/usr/bin/python3
"""PyTorch's side of the SD3 benchmarks (bench/sd3.cc runs it): one SD3.5
Large joint layer as reference.py writes it, in float32, tuned as
tools/model/torch_bench.py says.

    /usr/bin/python3 tools/sd3/bench_torch.py layer IMAGE_TOKENS THREADS [REPEATS]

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
    kind, tokens, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    if kind != "layer":
        sys.exit(f"unknown benchmark {kind}")
    torch = torch_bench.tune(threads)
    import reference as R

    cfg = R.Cfg(depth=38, head_dim=64, pooled_dim=2048, grid=192, context_dim=4096, freq=256)
    w = {}
    for name, shape in R.manifest(cfg).items():
        if name.startswith("joint_blocks.0."):
            w[name] = torch.randn(shape) / (shape[-1] ** 0.5 if len(shape) > 1 else 10.0)
    x = torch.full((1, tokens, cfg.hidden), 0.1)
    ctx = torch.full((1, 333, cfg.hidden), -0.2)
    c = torch.full((1, cfg.hidden), 0.05)
    torch_bench.time_and_print(torch, lambda: R.joint_layer(w, 0, ctx, x, c, cfg), repeats)


if __name__ == "__main__":
    main()
