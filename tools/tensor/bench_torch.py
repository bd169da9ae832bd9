#!/usr/bin/python3
"""PyTorch's side of the tensor benchmarks (bench/tensor.cc runs it).

Prints one JSON object: benchmark name -> seconds per call, for the same
shapes and thread counts as our side. Uses Debian's python3-torch.
    /usr/bin/python3 tools/tensor/bench_torch.py THREADS...   every benchmark
    /usr/bin/python3 tools/tensor/bench_torch.py NAME...      the named ones,
        e.g. BM_Conv3x3__pytorch/320/64/8 (the last number is the threads)
"""
import json
import sys
import time

import torch
import torch.nn.functional as F


def timeit(fn, min_time=0.3, max_iters=50):
    fn()  # warm up (allocations, oneDNN primitive creation)
    n, start = 0, time.perf_counter()
    while True:
        fn()
        n += 1
        elapsed = time.perf_counter() - start
        if elapsed >= min_time or n >= max_iters:
            return elapsed / n


def gemm(m, k, n):
    a, b = torch.randn(m, k), torch.randn(k, n)
    return timeit(lambda: a @ b)


def conv3x3(c, hw):
    # Both memory formats; the faster one is PyTorch's figure.
    x, w, bias = torch.randn(2, c, hw, hw), torch.randn(c, c, 3, 3), torch.randn(c)
    t_nchw = timeit(lambda: F.conv2d(x, w, bias, padding=1))
    xl, wl = x.to(memory_format=torch.channels_last), w.to(memory_format=torch.channels_last)
    t_nhwc = timeit(lambda: F.conv2d(xl, wl, bias, padding=1))
    return min(t_nchw, t_nhwc)


def attention(d):
    q, k, v = (torch.randn(2, 8, 4096, d) for _ in range(3))
    scale = d ** -0.5
    return timeit(lambda: torch.softmax((q @ k.transpose(-1, -2)) * scale, -1) @ v, max_iters=5)


def group_norm():
    x, gw, gb = torch.randn(2, 320, 64, 64), torch.randn(320), torch.randn(320)
    return timeit(lambda: F.group_norm(x, 32, gw, gb, 1e-5))


def rows():
    return torch.randn(8192, 1280)


def layer_norm():
    y, lw, lb = rows(), torch.randn(1280), torch.randn(1280)
    return timeit(lambda: F.layer_norm(y, (1280,), lw, lb, 1e-5))


def gelu():
    y = rows()
    return timeit(lambda: F.gelu(y))


def silu():
    y = rows()
    return timeit(lambda: F.silu(y))


# Benchmark base name -> (function of the shape arguments, shapes per thread count).
BENCHMARKS = {
    "BM_Gemm": (gemm, lambda t: [(4096, 320, 320), (4096, 1280, 1280)]
                + ([(4352, 3072, 12288)] if t > 1 else [])),
    "BM_Conv3x3": (conv3x3, lambda t: [(320, 64), (640, 32)]),
    "BM_Attention": (attention, lambda t: [(40,), (64,)]),
    "BM_GroupNorm": (group_norm, lambda t: [()]),
    "BM_LayerNorm": (layer_norm, lambda t: [()]),
    "BM_Gelu": (gelu, lambda t: [()]),
    "BM_Silu": (silu, lambda t: [()]),
}


def run(name):
    """Times one benchmark named BASE__pytorch/ARGS.../THREADS."""
    base, _, rest = name.partition("__pytorch/")
    numbers = [int(p) for p in rest.split("/")]
    torch.set_num_threads(numbers[-1])
    return BENCHMARKS[base][0](*numbers[:-1])


def main():
    names = []
    for arg in sys.argv[1:]:
        if "/" in arg:
            names.append(arg)
            continue
        threads = int(arg)
        for base, (_, shapes) in BENCHMARKS.items():
            for shape in shapes(threads):
                names.append("/".join([base + "__pytorch", *map(str, shape), str(threads)]))
    out = {}
    torch.manual_seed(0)
    with torch.no_grad():
        for name in names:
            out[name] = run(name)
    print(json.dumps(out))


main()
