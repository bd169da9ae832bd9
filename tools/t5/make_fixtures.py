#!/usr/bin/python3
"""Writes the reference fixtures of the T5 encoder tests into
core/tests/data/t5/: a tiny encoder's random weights under the published
tensor names (f32 and f16), token ids, and the outputs of reference.py in
float64 (computed from the weights as stored), plus bucket tables.

    /usr/bin/python3 tools/t5/make_fixtures.py   (Debian's python3-torch)
"""
import json
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(__file__))
import reference as R  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "model"))
from safetensors_file import write_safetensors  # noqa: E402

torch.manual_seed(37)
OUT = os.path.join(os.path.dirname(__file__), "..", "..", "core", "tests", "data", "t5")

# Heads of width 6 make the attention's inner width (24) differ from d_model.
TINY = dict(vocab_size=64, d_model=32, d_kv=6, d_ff=48, num_heads=4, num_layers=3,
            relative_attention_num_buckets=32, relative_attention_max_distance=128,
            layer_norm_epsilon=1e-6, feed_forward_proj="gated-gelu")


def save(name, tensors):
    path = os.path.join(OUT, name)
    write_safetensors(path, tensors)
    print(path, os.path.getsize(path), "bytes")


def weights(cfg):
    d, inner, ff = cfg["d_model"], cfg["num_heads"] * cfg["d_kv"], cfg["d_ff"]

    def mat(o, i):
        return torch.randn(o, i, dtype=torch.float64) / i ** 0.5

    def norm():
        return 1 + 0.1 * torch.randn(d, dtype=torch.float64)

    w = {"shared.weight": torch.randn(cfg["vocab_size"], d, dtype=torch.float64)}
    w["encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight"] = torch.randn(
        cfg["relative_attention_num_buckets"], cfg["num_heads"], dtype=torch.float64)
    for i in range(cfg["num_layers"]):
        p = f"encoder.block.{i}.layer"
        for k in "qkv":
            w[f"{p}.0.SelfAttention.{k}.weight"] = mat(inner, d)
        w[f"{p}.0.SelfAttention.o.weight"] = mat(d, inner)
        w[f"{p}.0.layer_norm.weight"] = norm()
        w[f"{p}.1.DenseReluDense.wi_0.weight"] = mat(ff, d)
        w[f"{p}.1.DenseReluDense.wi_1.weight"] = mat(ff, d)
        w[f"{p}.1.DenseReluDense.wo.weight"] = mat(d, ff)
        w[f"{p}.1.layer_norm.weight"] = norm()
    w["encoder.final_layer_norm.weight"] = norm()
    return w


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "config_tiny.json"), "w") as f:
        json.dump(TINY, f, indent=2)
    w = weights(TINY)
    # Two prompts of 200 tokens: distances up to 199 reach past the
    # maximum distance into the last bucket of each direction.
    ids = torch.randint(0, TINY["vocab_size"], (2, 200), dtype=torch.int64)
    ids[1, 150:] = 0  # padding is attended like any other token
    for dtype, name in ((torch.float32, "t5_tiny.safetensors"), (torch.float16, "t5_tiny_f16.safetensors")):
        stored = {k: v.to(dtype) for k, v in w.items()}
        as_stored = {k: v.double() for k, v in stored.items()}
        t = dict(stored)
        t["in.ids"] = ids
        t["out.hidden"] = R.encoder(as_stored, TINY, ids)
        t["out.hidden_short"] = R.encoder(as_stored, TINY, ids[:1, :7])
        save(name, t)
    rel = torch.arange(-300, 301)
    save("buckets.safetensors", {
        "in.relative_position": rel,
        "out.xxl": R.relative_bucket(rel, 32, 128),
        "out.small": R.relative_bucket(rel, 8, 20),
    })


if __name__ == "__main__":
    main()
