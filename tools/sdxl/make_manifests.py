#!/usr/bin/python3
"""Writes the tensor names and shapes of real SDXL checkpoints (the UNet,
the VAE and the two text encoders, in the diffusers layout) to text files
in core/tests/data/sdxl/, one "name dim dim ..." line per tensor, from the
layouts make_fixtures.py writes, at the real sizes and without allocating.

    /usr/bin/python3 tools/sdxl/make_manifests.py
"""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import make_fixtures as M  # noqa: E402


class Shapes(M.Weights):
    def make(self, name, *shape, norm=False):
        self.stored[name] = tuple(shape)


def write(name, shapes):
    path = os.path.join(M.OUT, name)
    with open(path, "w") as f:
        for k in sorted(shapes):
            f.write(k + " " + " ".join(str(d) for d in shapes[k]) + "\n")
    print(path, len(shapes), "tensors")


UNET_XL = dict(levels=[(320, None, 5), (640, 2, 10), (1280, 10, 20)], layers_per_block=2)
VAE_XL = dict(block_out_channels=[128, 256, 512, 512], layers_per_block=2, groups=32)
CLIP_L = dict(vocab=49408, embed=768, inner=3072, layers=12)
CLIP_G = dict(vocab=49408, embed=1280, inner=5120, layers=32)

if __name__ == "__main__":
    w = Shapes()
    M.unet_weights(w, UNET_XL, 2048, addition=(1280, 256, 6))
    write("manifest_unet_xl.txt", w.stored)
    w = Shapes()
    M.vae_weights(w, VAE_XL, new_names=(True, True))
    write("manifest_vae_xl.txt", w.stored)
    for name, cfg, projection in (("manifest_clip_xl.txt", CLIP_L, False), ("manifest_clip2_xl.txt", CLIP_G, True)):
        w = Shapes()
        M.clip_weights(w, cfg, projection)
        # Real files store every norm as weight/bias.
        w.stored = {k.replace(".gamma", ".weight").replace(".beta", ".bias"): v for k, v in w.stored.items()}
        write(name, w.stored)
