#!/usr/bin/python3
"""Writes the reference fixture of the Flux transformer tests.

A tiny configuration under the checkpoints' real tensor names: random
weights (stored f32), inputs under "in.", and reference.py's float64 results
under "out.", in core/tests/data/flux/transformer.safetensors. The tests read
it with the tensor library's own reader, so CI never needs PyTorch.

    /usr/bin/python3 tools/flux/make_transformer_fixtures.py   (Debian's python3-torch)
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(__file__))
import transformer_reference as R  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "model"))
from safetensors_file import write_safetensors  # noqa: E402

torch.manual_seed(37)
OUT = os.path.join(os.path.dirname(__file__), "..", "..", "core", "tests", "data", "flux")

# The tiny configuration of the tests (every inner width a multiple of 32,
# so that the same weights also quantise to Q8_0).
TINY = R.Config(in_channels=64, vector_in_dim=32, txt_in_dim=64, hidden_size=64, mlp_ratio=4.0, num_heads=2,
                depth=2, depth_single=2, axes_dim=(4, 14, 14), theta=10000)


def save(name, tensors):
    os.makedirs(OUT, exist_ok=True)
    path = os.path.join(OUT, name)
    write_safetensors(path, tensors)
    print(path, os.path.getsize(path), "bytes")


def random_weights(c):
    w = {}
    for name, shape in R.manifest(c):
        if name.endswith(".scale"):
            t = 1.0 + 0.1 * torch.randn(shape, dtype=torch.float64)
        elif len(shape) == 1:
            t = 0.1 * torch.randn(shape, dtype=torch.float64)
        else:
            t = torch.randn(shape, dtype=torch.float64) / shape[1] ** 0.5
        w[name] = t.float()
    return w


def main():
    c = TINY
    w32 = random_weights(c)
    w = {k: v.double() for k, v in w32.items()}
    f = {}
    f.update(w32)

    h, wd = 4, 6  # latent cells: 2 × 3 image tokens
    latent = torch.randn(1, 16, h, wd, dtype=torch.float64).float()
    img = R.pack(latent)
    img_ids = R.image_ids(h, wd)
    n_txt = 5
    txt = torch.randn(1, n_txt, c.txt_in_dim).float()
    txt_ids = torch.zeros(1, n_txt, 3)
    timesteps = torch.tensor([0.7])
    y = torch.randn(1, c.vector_in_dim).float()
    for k, v in dict(latent=latent, img=img, img_ids=img_ids, txt=txt, txt_ids=txt_ids, timesteps=timesteps,
                     y=y).items():
        f["in." + k] = v

    # Embeddings: the f32 recipe, as the model computes them.
    t3 = torch.tensor([0.0, 0.5, 1.0])
    f["in.t3"] = t3
    f["out.sinusoid"] = R.timestep_embedding(t3, torch.float32)
    ids = torch.cat([txt_ids, img_ids], dim=1)
    pe = R.rope(ids, c.axes_dim, c.theta)
    f["out.pe"] = pe

    # Block inputs (f32), and the blocks in float64 on them.
    d = lambda t: t.double()  # noqa: E731
    img_s = R.linear(w, "img_in", d(img)).float()
    txt_s = R.linear(w, "txt_in", d(txt)).float()
    vec = R.cond_vector(w, d(timesteps), d(y), torch.float64).float()
    f["in.img_s"], f["in.txt_s"], f["in.vec"] = img_s, txt_s, vec
    pe64 = pe.double()
    f["out.vec"] = R.cond_vector(w, d(timesteps), d(y), torch.float64)
    oi, ot = R.double_block(w, "double_blocks.0", c, d(img_s), d(txt_s), d(vec), pe64)
    f["out.double_img"], f["out.double_txt"] = oi, ot
    joint = torch.cat([txt_s, img_s], dim=1)
    f["in.joint"] = joint
    f["out.single"] = R.single_block(w, "single_blocks.0", c, d(joint), d(vec), pe64)
    f["out.final"] = R.final_layer(w, d(img_s), d(vec))
    f["out.forward"] = R.forward(w, c, d(img), d(img_ids), d(txt), d(txt_ids), d(timesteps), d(y))

    # Attention alone on random q, k, v (two heads of 32).
    q, k, v = (torch.randn(1, 2, n_txt + 6, 32).float() for _ in range(3))
    f["in.q"], f["in.k"], f["in.v"] = q, k, v
    f["out.attention"] = R.attention(d(q), d(k), d(v), pe64)
    save("transformer.safetensors", f)


if __name__ == "__main__":
    main()
