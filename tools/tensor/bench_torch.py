#!/usr/bin/python3
"""PyTorch's side of the tensor benchmarks (bench/tensor.cc runs it).

Prints one JSON object: benchmark name -> seconds per call, for the same
shapes and thread counts as our side, and "setup" -> how PyTorch ran. Uses
Debian's python3-torch, run at its best as its users tune it: each thread
count in a process of its own started with
  - jemalloc preloaded with page return off (a caching allocator: through
    glibc every large result faults in fresh pages),
  - Debian's OpenMP build of OpenBLAS first on the library path (so
    torch.set_num_threads governs the BLAS threads too),
  - OPENBLAS_CORETYPE=SkylakeX on AVX-512 machines (OpenBLAS 0.3.21 does
    not recognise newer AVX-512 CPUs and falls back to its AVX2 kernels),
  - OMP_NUM_THREADS and OPENBLAS_NUM_THREADS set before torch loads,
  - OpenMP's threads spinning or sleeping between parallel regions,
    whichever is faster.
    /usr/bin/python3 tools/tensor/bench_torch.py THREADS...   every benchmark
    /usr/bin/python3 tools/tensor/bench_torch.py NAME...      the named ones,
        e.g. BM_Conv3x3__pytorch/320/64/8 (the last number is the threads)
"""
import json
import os
import subprocess
import sys
import time

LIBDIR = "/usr/lib/x86_64-linux-gnu"
JEMALLOC = LIBDIR + "/libjemalloc.so.2"
OPENBLAS_OPENMP = LIBDIR + "/openblas-openmp"
TUNED = "QIRO_TORCH_THREADS"


def has_avx512():
    try:
        with open("/proc/cpuinfo") as f:
            return any(line.startswith("flags") and " avx512f" in line for line in f)
    except OSError:
        return False


def tuned_env(threads):
    env = dict(os.environ)
    if os.path.exists(JEMALLOC):
        env["LD_PRELOAD"] = ":".join(filter(None, [JEMALLOC, env.get("LD_PRELOAD")]))
        # -1: never give dirty pages back, so freed blocks are reused warm.
        env["MALLOC_CONF"] = "dirty_decay_ms:-1,muzzy_decay_ms:-1"
    if os.path.isdir(OPENBLAS_OPENMP):
        env["LD_LIBRARY_PATH"] = ":".join(filter(None, [OPENBLAS_OPENMP, env.get("LD_LIBRARY_PATH")]))
    if has_avx512():
        # Over a core type the machine may set for every program.
        env["OPENBLAS_CORETYPE"] = "SkylakeX"
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[var] = str(threads)
    env[TUNED] = str(threads)
    return env


def setup_text():
    """What this process actually loaded, from its own memory map."""
    with open("/proc/self/maps") as f:
        maps = f.read()
    parts = ["torch " + torch.__version__.split("+")[0]]
    parts.append("jemalloc" if "libjemalloc" in maps else "glibc malloc")
    parts.append("openblas-openmp" if "openblas-openmp" in maps else "openblas-pthread")
    if os.environ.get("OPENBLAS_CORETYPE"):
        parts.append("coretype " + os.environ["OPENBLAS_CORETYPE"])
    parts.append("threads " + str(torch.get_num_threads()))
    return ", ".join(parts)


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


def linear(m, k, n):
    # PyTorch's UNet runs its linear layers on f32 weights.
    x, w = torch.randn(m, k), torch.randn(n, k)
    return timeit(lambda: F.linear(x, w))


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
    "BM_LinearF16": (linear, lambda t: [(8192, 640, 640), (8192, 640, 5120), (8192, 2560, 640),
                                        (2048, 1280, 10240), (2048, 5120, 1280), (512, 1280, 1280),
                                        (512, 1280, 10240), (512, 5120, 1280), (154, 2048, 1280)]
                     if t > 1 else [(8192, 640, 5120), (2048, 5120, 1280), (154, 2048, 1280)]),
    "BM_Conv3x3": (conv3x3, lambda t: [(320, 64), (640, 32)]),
    "BM_Attention": (attention, lambda t: [(40,), (64,)]),
    "BM_GroupNorm": (group_norm, lambda t: [()]),
    "BM_LayerNorm": (layer_norm, lambda t: [()]),
    "BM_Gelu": (gelu, lambda t: [()]),
    "BM_Silu": (silu, lambda t: [()]),
}


def threads_of(name):
    return int(name.rsplit("/", 1)[1])


def run(name):
    """Times one benchmark named BASE__pytorch/ARGS.../THREADS."""
    base, _, rest = name.partition("__pytorch/")
    numbers = [int(p) for p in rest.split("/")]
    return BENCHMARKS[base][0](*numbers[:-1])


def names_from(args):
    names = []
    for arg in args:
        if "/" in arg:
            names.append(arg)
            continue
        threads = int(arg)
        for base, (_, shapes) in BENCHMARKS.items():
            for shape in shapes(threads):
                names.append("/".join([base + "__pytorch", *map(str, shape), str(threads)]))
    return names


def main():
    names = names_from(sys.argv[1:])
    if TUNED not in os.environ:
        # Tuned children per thread count, one with OpenMP's threads
        # spinning between parallel regions and one with them sleeping: on
        # a quiet machine spinning wins a little, on a loaded one sleeping
        # wins by far. Each benchmark keeps the faster figure.
        out, winner = {}, {}
        for threads in sorted({threads_of(n) for n in names}):
            group = [n for n in names if threads_of(n) == threads]
            for policy in ("ACTIVE", "PASSIVE"):
                env = tuned_env(threads)
                env["OMP_WAIT_POLICY"] = policy
                child = subprocess.run([sys.executable, __file__, *group], env=env,
                                       stdout=subprocess.PIPE, check=True)
                result = json.loads(child.stdout)
                out.setdefault("setup", result.pop("setup"))
                result.pop("setup", None)
                for name, seconds in result.items():
                    if name not in out or seconds < out[name]:
                        out[name] = seconds
                        winner[name] = policy
        if len(names) == 1:
            out["setup"] += ", OMP_WAIT_POLICY=" + winner[names[0]]
        print(json.dumps(out))
        return
    global torch, F
    import torch
    import torch.nn.functional as F
    torch.set_num_threads(int(os.environ[TUNED]))
    out = {}
    torch.manual_seed(0)
    with torch.no_grad():
        for name in names:
            out[name] = run(name)
    out["setup"] = setup_text()
    print(json.dumps(out))


if __name__ == "__main__":
    main()
