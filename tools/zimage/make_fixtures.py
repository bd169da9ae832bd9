#!/usr/bin/python3
"""Writes the reference fixtures of the Z-Image model tests into
core/tests/data/z_image/: tiny configurations as the real config.json files
hold them, random weights under the checkpoints' real names (layouts.py),
inputs under "in." and reference.py's float64 results (stored as f32) under
"out.". The tests read them with the tensor library's own reader, so CI
never needs PyTorch.

    /usr/bin/python3 tools/zimage/make_fixtures.py   (Debian's python3-torch)
"""
import json
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(__file__))
import layouts as L  # noqa: E402
import reference as R  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "model"))
from safetensors_file import write_safetensors  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "core", "tests", "data", "z_image")

TRANSFORMER_TINY = dict(_class_name="ZImageTransformer2DModel", all_patch_size=[2], all_f_patch_size=[1],
                        in_channels=16, dim=64, n_layers=2, n_refiner_layers=2, n_heads=2, n_kv_heads=2,
                        norm_eps=1e-5, qk_norm=True, cap_feat_dim=48, rope_theta=256.0, t_scale=1000.0,
                        axes_dims=[8, 12, 12], axes_lens=[1536, 512, 512])
TEXT_ENCODER_TINY = dict(architectures=["Qwen3ForCausalLM"], model_type="qwen3", vocab_size=300, hidden_size=48,
                         intermediate_size=80, num_hidden_layers=3, num_attention_heads=4, num_key_value_heads=2,
                         head_dim=16, rms_norm_eps=1e-6, rope_theta=1000000.0, max_position_embeddings=512,
                         attention_bias=False, hidden_act="silu", tie_word_embeddings=True, torch_dtype="bfloat16")


def save(name, tensors):
    path = os.path.join(OUT, name)
    write_safetensors(path, tensors)
    print(path, os.path.getsize(path), "bytes")


def write_json(name, obj):
    with open(os.path.join(OUT, name), "w") as f:
        json.dump(obj, f, indent=2)
        f.write("\n")


def random_weights(shapes):
    """Linear weights scaled by their fan-in, vectors about 1 (norms) or 0.1 (biases), pads about 1."""
    w = {}
    for name, shape in shapes.items():
        if len(shape) == 1:
            base = 0.0 if name.endswith(".bias") else 1.0
            t = base + 0.1 * torch.randn(shape, dtype=torch.float64)
        elif name.endswith("pad_token"):
            t = torch.randn(shape, dtype=torch.float64)
        else:
            t = torch.randn(shape, dtype=torch.float64) / shape[1] ** 0.5
        w[name] = t.float()
    return w


def f64(d):
    return {k: v.double() for k, v in d.items()}


def transformer_fixture():
    cfg = TRANSFORMER_TINY
    w = random_weights(L.transformer(cfg))
    latent = torch.randn(1, 16, 1, 8, 6, dtype=torch.float64).float()
    caption = torch.randn(1, 5, cfg["cap_feat_dim"], dtype=torch.float64).float()
    mask = torch.tensor([[1, 1, 0, 1, 1]], dtype=torch.uint8)
    t = 0.3
    ref = f64(w)
    out = dict(w)
    out["in.latent"] = latent
    out["in.caption"] = caption
    out["in.mask"] = mask
    out["out.time_embedding"] = R.time_embedding(t, cfg, ref).float()
    out["out.prediction"] = R.transformer(latent.double(), t, caption.double(), cfg, ref).float()
    out["out.prediction_masked"] = R.transformer(latent.double(), t, caption.double(), cfg, ref, mask).float()
    # A latent of 40 image tokens: the image stream takes 24 pad tokens.
    latent2 = torch.randn(1, 16, 1, 10, 16, dtype=torch.float64).float()
    out["in.latent_wide"] = latent2
    out["out.prediction_wide"] = R.transformer(latent2.double(), 0.0, caption.double(), cfg, ref).float()
    write_json("transformer_config.json", cfg)
    save("transformer_tiny.safetensors", out)


def text_encoder_fixture():
    cfg = TEXT_ENCODER_TINY
    w = random_weights(L.text_encoder(cfg))
    ids = torch.tensor([3, 17, 250, 9, 42, 0, 299], dtype=torch.int64)
    ref = f64(w)
    states = R.qwen3_hidden_states(ids, cfg, ref)
    out = {"model." + k: v for k, v in w.items()}
    save("text_encoder_tiny.safetensors", out)
    save("text_encoder_reference.safetensors", {
        "in.ids": ids,
        "out.caption_features": states[-2].float(),
        "out.logits": R.qwen3_logits(ids, cfg, ref).float(),
    })
    write_json("text_encoder_config.json", cfg)


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    torch.manual_seed(39)
    transformer_fixture()
    text_encoder_fixture()
