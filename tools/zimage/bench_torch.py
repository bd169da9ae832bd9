#!/usr/bin/python3
"""PyTorch's side of the Z-Image benchmarks (bench/z_image.cc runs it): the
transformer of reference.py with one main layer and no refiners at the real
width (3840, 30 heads), run in float32 (PyTorch's fastest CPU form here)
and tuned as tools/model/torch_bench.py says, on a 1024x1024 image (4,096
image tokens) and a 77-token caption.

    /usr/bin/python3 tools/zimage/bench_torch.py layer THREADS [REPEATS]
    /usr/bin/python3 tools/zimage/bench_torch.py text_encoder THREADS [REPEATS]

text_encoder is the Qwen3 decoder's embeddings and first 4 of 36 layers at
the real width on a 77-token prompt, giving every token's hidden state.

Prints one JSON object: seconds per call (the fastest and the median of
REPEATS timed calls after one warm-up call), peak resident kilobytes and
how PyTorch ran.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "model"))
import torch_bench  # noqa: E402


def text_encoder(torch, repeats):
    import layouts as L
    import reference as R

    cfg = dict(L.TEXT_ENCODER_REAL, num_hidden_layers=4)
    w = {}
    for name, shape in L.text_encoder(cfg).items():
        w[name] = torch.randn(shape) / shape[1] ** 0.5 if len(shape) == 2 else 1 + 0.1 * torch.randn(shape)
    ids = torch.tensor([(i * 7919) % 151936 for i in range(77)])
    torch_bench.time_and_print(torch, lambda: R.qwen3_hidden_states(ids, cfg, w)[-1], repeats)


def main():
    if sys.argv[1] not in ("layer", "text_encoder"):
        sys.exit(f"unknown benchmark {sys.argv[1]}")
    threads = int(sys.argv[2])
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    torch = torch_bench.tune(threads)
    if sys.argv[1] == "text_encoder":
        text_encoder(torch, repeats)
        return
    import layouts as L
    import reference as R

    cfg = dict(L.TRANSFORMER_REAL, n_layers=1, n_refiner_layers=0)
    w = {}
    for name, shape in L.transformer(cfg).items():
        if len(shape) == 2 and not name.endswith("pad_token"):
            w[name] = torch.randn(shape) / shape[1] ** 0.5
        else:
            w[name] = 1 + 0.1 * torch.randn(shape)
    latent = torch.randn(1, 16, 1, 128, 128)
    caption = torch.randn(1, 77, cfg["cap_feat_dim"])
    torch_bench.time_and_print(torch, lambda: R.transformer(latent, 0.5, caption, cfg, w), repeats)


if __name__ == "__main__":
    main()
