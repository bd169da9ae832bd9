#!/usr/bin/python3
"""PyTorch's side of the Flux benchmarks (bench/flux.cc runs it): the same
networks written from the same descriptions in reference.py, run in
float32 with channels-last tensors and tuned as tools/model/torch_bench.py
says.

    /usr/bin/python3 tools/flux/bench_torch.py ae_decode SIDE THREADS [REPEATS]
    /usr/bin/python3 tools/flux/bench_torch.py double_block|single_block THREADS [REPEATS]

The blocks are one double or single transformer block at the real width on
4,352 tokens (4,096 image and 256 text tokens).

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


def block(kind, threads, repeats):
    torch = torch_bench.tune(threads)
    import transformer_reference as T

    c = T.Config(depth=1 if kind == "double_block" else 0, depth_single=1 if kind == "single_block" else 0)
    w = {}
    for name, shape in T.manifest(c):
        if name.startswith(("double_blocks.", "single_blocks.")):
            fan_in = shape[1] if len(shape) == 2 else 1
            w[name] = torch.randn(shape) / fan_in ** 0.5 if len(shape) == 2 else 1 + 0.1 * torch.randn(shape)
    img = torch.full((1, 4096, c.hidden_size), 0.1)
    txt = torch.full((1, 256, c.hidden_size), -0.1)
    vec = torch.full((1, c.hidden_size), 0.2)
    ids = torch.cat([torch.zeros(1, 256, 3), T.image_ids(128, 128)], dim=1)
    pe = T.rope(ids, c.axes_dim, c.theta)
    if kind == "double_block":
        call = lambda: T.double_block(w, "double_blocks.0", c, img, txt, vec, pe)  # noqa: E731
    else:
        joint = torch.cat([txt, img], dim=1)
        call = lambda: T.single_block(w, "single_blocks.0", c, joint, vec, pe)  # noqa: E731
    torch_bench.time_and_print(torch, call, repeats)


def main():
    if sys.argv[1] in ("double_block", "single_block"):
        block(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 else 1)
        return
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
