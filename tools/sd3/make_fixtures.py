#!/usr/bin/python3
"""Writes the reference fixtures of the SD3 transformer tests.

Random float64 weights under the checkpoints' real tensor names for two tiny
configurations (one shaped like SD3.5 Large: q/k norms, no dual-attention
layer; one like SD3.5 Medium: dual-attention in the first layers), inputs
under "in." and reference.py's outputs under "out.", as safetensors files in
core/tests/data/sd3/; and the name/shape manifests of the real Large and
Medium checkpoints. The tests read them with the tensor library's reader,
so CI never needs PyTorch.

    /usr/bin/python3 tools/sd3/make_fixtures.py   (Debian's python3-torch)
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(__file__))
import reference as R  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "model"))
from safetensors_file import write_safetensors  # noqa: E402

torch.manual_seed(38)
OUT = os.path.join(os.path.dirname(__file__), "..", "..", "core", "tests", "data", "sd3")


def save(name, tensors):
    path = os.path.join(OUT, name)
    write_safetensors(path, tensors)
    print(path, os.path.getsize(path), "bytes")


def random_weights(manifest):
    w = {}
    for k, shape in sorted(manifest.items()):
        if k.endswith("ln_q.weight") or k.endswith("ln_k.weight"):
            w[k] = 1.0 + 0.1 * torch.randn(shape, dtype=torch.float64)
        elif len(shape) == 1:
            w[k] = 0.1 * torch.randn(shape, dtype=torch.float64)
        elif k == "pos_embed":
            w[k] = 0.5 * torch.randn(shape, dtype=torch.float64)
        else:
            fan_in = 1
            for d in shape[1:]:
                fan_in *= d
            w[k] = torch.randn(shape, dtype=torch.float64) / fan_in ** 0.5
    return w


def write_manifest(name, m):
    path = os.path.join(OUT, name)
    with open(path, "w") as f:
        for k in sorted(m):
            f.write(k + " " + " ".join(str(d) for d in m[k]) + "\n")
    print(path, len(m), "tensors")


def fixture(name, cfg, dual_layers, norms):
    m = R.manifest(cfg, dual_layers, norms)
    w = random_weights(m)
    x = torch.randn(2, cfg.in_ch, 6, 4, dtype=torch.float64)
    t = torch.tensor([750.0, 20.5], dtype=torch.float32)
    y = torch.randn(2, cfg.pooled_dim, dtype=torch.float64)
    ctx = torch.randn(2, 5, cfg.context_dim, dtype=torch.float64)
    out = {"out.forward": R.forward(w, cfg, x, t, y, ctx)}
    # One joint layer on its own, from the embedded tokens.
    c = torch.randn(2, cfg.hidden, dtype=torch.float64)
    tok = torch.randn(2, 6, cfg.hidden, dtype=torch.float64)
    ctok = torch.randn(2, 5, cfg.hidden, dtype=torch.float64)
    c0, x0 = R.joint_layer(w, 0, ctok, tok, c, cfg)
    _, xf = R.joint_layer(w, cfg.depth - 1, ctok, tok, c, cfg, final=True)
    out.update({"out.layer0.context": c0, "out.layer0.x": x0, "out.final_layer.x": xf})
    out["out.t_freq"] = R.timestep_frequencies(t, cfg.freq).double()
    tensors = dict(w)
    tensors.update({"in.x": x, "in.t": t, "in.y": y, "in.context": ctx, "in.c": c, "in.tokens": tok,
                    "in.context_tokens": ctok})
    tensors.update(out)
    save(name, tensors)


def preview_fixture():
    latent = torch.randn(2, 16, 5, 7, dtype=torch.float64)
    factors = torch.randn(16, 3, dtype=torch.float64).float().double()
    bias = torch.randn(3, dtype=torch.float64).float().double()
    scale, shift = 1.5305, 0.0609
    save("latent_rgb.safetensors", {
        "in.latent": latent, "in.factors": factors, "in.bias": bias,
        "out.rgb": R.latent_to_rgb(latent, factors, bias, scale, shift),
        "out.rgb_no_bias": R.latent_to_rgb(latent, factors, None, scale, shift),
    })


def main():
    os.makedirs(OUT, exist_ok=True)
    large = R.Cfg(depth=38, head_dim=64, pooled_dim=2048, grid=192, context_dim=4096, freq=256)
    medium = R.Cfg(depth=24, head_dim=64, pooled_dim=2048, grid=384, context_dim=4096, freq=256)
    write_manifest("manifest_mmdit_large.txt", R.manifest(large))
    write_manifest("manifest_mmdit_medium.txt", R.manifest(medium, dual_layers=range(13)))
    fixture("mmdit_large_tiny.safetensors", R.Cfg(depth=3, head_dim=4, pooled_dim=10, grid=8, context_dim=14,
                                                   freq=16, in_ch=4, out_ch=4), (), True)
    fixture("mmdit_medium_tiny.safetensors", R.Cfg(depth=4, head_dim=4, pooled_dim=10, grid=8, context_dim=14,
                                                    freq=16, in_ch=4, out_ch=4), (0, 1), True)
    preview_fixture()


if __name__ == "__main__":
    main()
