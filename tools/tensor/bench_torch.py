#!/usr/bin/python3
"""PyTorch's side of the tensor benchmarks (bench/tensor.cc runs it).

Prints one JSON object: benchmark name -> seconds per call, for the same
shapes and thread counts as our side. Uses Debian's python3-torch.
    /usr/bin/python3 tools/tensor/bench_torch.py THREADS...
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


def main():
    out = {}
    torch.manual_seed(0)
    with torch.no_grad():
        for threads in [int(a) for a in sys.argv[1:]]:
            torch.set_num_threads(threads)
            for m, k, n in [(4096, 320, 320), (4096, 1280, 1280), (4352, 3072, 12288)]:
                if threads == 1 and m == 4352:
                    continue
                a, b = torch.randn(m, k), torch.randn(k, n)
                out[f"BM_Gemm__pytorch/{m}/{k}/{n}/{threads}"] = timeit(lambda: a @ b)
            for c, hw in [(320, 64), (640, 32)]:
                x, w, bias = torch.randn(2, c, hw, hw), torch.randn(c, c, 3, 3), torch.randn(c)
                t_nchw = timeit(lambda: F.conv2d(x, w, bias, padding=1))
                xl, wl = x.to(memory_format=torch.channels_last), w.to(memory_format=torch.channels_last)
                t_nhwc = timeit(lambda: F.conv2d(xl, wl, bias, padding=1))
                out[f"BM_Conv3x3__pytorch/{c}/{hw}/{threads}"] = min(t_nchw, t_nhwc)
            for d in (40, 64):
                q, k, v = (torch.randn(2, 8, 4096, d) for _ in range(3))
                scale = d ** -0.5

                def attn():
                    return torch.softmax((q @ k.transpose(-1, -2)) * scale, -1) @ v
                out[f"BM_Attention__pytorch/{d}/{threads}"] = timeit(attn, max_iters=5)
            x = torch.randn(2, 320, 64, 64)
            gw, gb = torch.randn(320), torch.randn(320)
            out[f"BM_GroupNorm__pytorch/{threads}"] = timeit(lambda: F.group_norm(x, 32, gw, gb, 1e-5))
            y = torch.randn(8192, 1280)
            lw, lb = torch.randn(1280), torch.randn(1280)
            out[f"BM_LayerNorm__pytorch/{threads}"] = timeit(lambda: F.layer_norm(y, (1280,), lw, lb, 1e-5))
            out[f"BM_Gelu__pytorch/{threads}"] = timeit(lambda: F.gelu(y))
            out[f"BM_Silu__pytorch/{threads}"] = timeit(lambda: F.silu(y))
    print(json.dumps(out))


main()
