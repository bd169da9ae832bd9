#!/usr/bin/python3
"""Writes the tensor names and shapes of the public Z-Image checkpoints
(transformer, text encoder, autoencoder) at their real configurations to text files in
core/tests/data/z_image/, one "name dim dim ..." line per tensor, from the
layouts of the architecture notes (layouts.py); nothing is allocated.

    python3 tools/zimage/make_manifests.py
"""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import layouts as L  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "core", "tests", "data", "z_image")


def write(name, shapes):
    path = os.path.join(OUT, name)
    with open(path, "w") as f:
        for k in sorted(shapes):
            f.write(k + " " + " ".join(str(d) for d in shapes[k]) + "\n")
    print(path, len(shapes), "tensors")


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    write("manifest_transformer.txt", L.transformer(L.TRANSFORMER_REAL))
    write("manifest_text_encoder.txt", L.text_encoder(L.TEXT_ENCODER_REAL))
    write("manifest_vae.txt", L.autoencoder(L.AUTOENCODER_REAL))
