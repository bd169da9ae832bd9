#!/usr/bin/python3
"""Writes the reference fixtures of the flow-matching tests.

  step_noise.safetensors  inputs, the draws in the order they are taken, and
                          the expected step noise of each case (float64);
  ae_tiny.safetensors     a tiny 16-channel autoencoder under the real tensor
                          names (float16 values, as a checkpoint may store);
  ae_tiny_io.safetensors  its inputs and the float64 outputs of reference.py
                          (the encoder's moments, the decoded image).

The tests read them with the tensor library's own reader, so CI never needs
PyTorch.

    /usr/bin/python3 tools/flux/make_fixtures.py   (Debian's python3-torch)
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(__file__))
import reference as R  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "model"))
from safetensors_file import write_safetensors  # noqa: E402

torch.manual_seed(37)
OUT = os.path.join(os.path.dirname(__file__), "..", "..", "core", "tests", "data", "flux")


def save(name, tensors):
    os.makedirs(OUT, exist_ok=True)
    path = os.path.join(OUT, name)
    write_safetensors(path, tensors)
    print(path, os.path.getsize(path), "bytes")


# --- Step noise ---------------------------------------------------------------
# (name, latent shape, image height, width, sigma_from, sigma_to, amount, step, steps, divergence)
CASES = [
    ("single", (1, 4, 21, 35), 0, 0, 0.8, 0.6, 0.7, 3, 10, 0),
    ("ortho_packed", (1, 30, 16), 80, 96, 0.9, 0.45, 1.3, 1, 4, -1),
    ("tiled_most", (1, 4, 21, 35), 0, 0, 0.8, 0.6, 0.7, 3, 10, 2),
    ("tiled_least_packed", (1, 198, 16), 168, 280, 1.0, 0.75, 0.5, 0, 8, -3),
]


def step_noise_fixture():
    out = {}
    for name, shape, height, width, sf, st, amount, step, steps, div in CASES:
        latent, pred, ref = (torch.randn(shape, dtype=torch.float64) for _ in range(3))
        draws = []

        def draw(s):
            d = torch.randn(tuple(s), dtype=torch.float64)
            draws.append(d)
            return d

        noise = R.step_noise(draw, latent, pred, ref, sf, st, amount, step, steps, div, height, width)
        out[f"{name}.latent"], out[f"{name}.pred"], out[f"{name}.ref"] = latent, pred, ref
        out[f"{name}.params"] = torch.tensor([sf, st, amount, step, steps, div, height, width], dtype=torch.float64)
        out[f"{name}.noise"] = noise
        for i, d in enumerate(draws):
            out[f"{name}.draw.{i}"] = d
    save("step_noise.safetensors", out)


# --- Autoencoder --------------------------------------------------------------
BASE, MULT, BLOCKS, LATENT = 32, (1, 1, 2, 2), 1, 16
SHIFT, SCALE = 0.1159, 0.3611


class Weights:
    def __init__(self):
        self.stored = {}

    def conv(self, name, cin, cout, k):
        self.stored[name + ".weight"] = (torch.randn(cout, cin, k, k) / (cin * k * k) ** 0.5).half()
        self.stored[name + ".bias"] = (0.05 * torch.randn(cout)).half()

    def norm(self, name, c):
        self.stored[name + ".weight"] = (1.0 + 0.1 * torch.randn(c)).half()
        self.stored[name + ".bias"] = (0.1 * torch.randn(c)).half()

    def res(self, name, cin, cout):
        self.norm(name + ".norm1", cin)
        self.conv(name + ".conv1", cin, cout, 3)
        self.norm(name + ".norm2", cout)
        self.conv(name + ".conv2", cout, cout, 3)
        if cin != cout:
            self.conv(name + ".nin_shortcut", cin, cout, 1)

    def attn(self, name, c):
        for p in ("q", "k", "v", "proj_out"):
            self.conv(f"{name}.{p}", c, c, 1)
        self.norm(name + ".norm", c)


def autoencoder_weights():
    w = Weights()
    w.conv("encoder.conv_in", 3, BASE, 3)
    block_in = BASE
    for i, m in enumerate(MULT):
        block_out = BASE * m
        for j in range(BLOCKS):
            w.res(f"encoder.down.{i}.block.{j}", block_in, block_out)
            block_in = block_out
        if i != len(MULT) - 1:
            w.conv(f"encoder.down.{i}.downsample.conv", block_in, block_in, 3)
    w.res("encoder.mid.block_1", block_in, block_in)
    w.attn("encoder.mid.attn_1", block_in)
    w.res("encoder.mid.block_2", block_in, block_in)
    w.conv("encoder.conv_out", block_in, 2 * LATENT, 3)
    w.norm("encoder.norm_out", block_in)
    c = BASE * MULT[-1]
    w.conv("decoder.conv_in", LATENT, c, 3)
    w.res("decoder.mid.block_1", c, c)
    w.attn("decoder.mid.attn_1", c)
    w.res("decoder.mid.block_2", c, c)
    for i in reversed(range(len(MULT))):
        block_out = BASE * MULT[i]
        for j in range(BLOCKS + 1):
            w.res(f"decoder.up.{i}.block.{j}", c, block_out)
            c = block_out
        if i != 0:
            w.conv(f"decoder.up.{i}.upsample.conv", c, c, 3)
    w.norm("decoder.norm_out", c)
    w.conv("decoder.conv_out", c, 3, 3)
    return w.stored


def autoencoder_fixture():
    stored = autoencoder_weights()
    save("ae_tiny.safetensors", stored)
    wt = {k: v.double() for k, v in stored.items()}
    # Sides that are not multiples of 8 shrink by floor(side / 2) per level.
    image = (torch.rand(2, 3, 42, 50) * 2 - 1).float()
    moments = R.encoder(wt, image.double())
    z = torch.randn(2, LATENT, 5, 6).float()
    decoded = R.decode(wt, z.double(), SHIFT, SCALE)
    save("ae_tiny_io.safetensors", {"image": image, "moments": moments, "z": z, "decoded": decoded})


if __name__ == "__main__":
    step_noise_fixture()
    autoencoder_fixture()
