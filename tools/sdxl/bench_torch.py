#!/usr/bin/python3
"""PyTorch's side of the SDXL benchmarks (bench/sdxl.cc runs it): the same
UNet call and VAE decode, written from the same layouts in reference.py,
run in float32 with channels-last tensors and tuned as
tools/model/torch_bench.py says.

    /usr/bin/python3 tools/sdxl/bench_torch.py unet SIDE THREADS [REPEATS]
    /usr/bin/python3 tools/sdxl/bench_torch.py vae SIDE THREADS [REPEATS]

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
    torch = torch_bench.tune(threads)
    import make_fixtures as M
    import make_manifests as MM
    import reference as R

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
    torch_bench.time_and_print(torch, call, repeats)


if __name__ == "__main__":
    main()
