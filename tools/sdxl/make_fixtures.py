#!/usr/bin/python3
"""Writes the reference fixtures of the SDXL model tests.

Random weights under the checkpoints' real tensor names, inputs, and the
outputs of the layers as reference.py computes them in float64, stored as
small safetensors files in core/tests/data/sdxl/. The tests read them with
the tensor library's own reader, so CI never needs PyTorch.

    /usr/bin/python3 tools/sdxl/make_fixtures.py   (Debian's python3-torch)
"""
import json
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(__file__))
import reference as R  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "model"))
from safetensors_file import write_safetensors  # noqa: E402

torch.manual_seed(20)
OUT = os.path.join(os.path.dirname(__file__), "..", "..", "core", "tests", "data", "sdxl")


def save(name, tensors):
    path = os.path.join(OUT, name)
    write_safetensors(path, tensors)
    print(path, os.path.getsize(path), "bytes")


class Weights:
    """Random weights made on request; `stored` keeps them in the file's type."""

    def __init__(self, dtype=torch.float32):
        self.dtype = dtype
        self.stored = {}

    def make(self, name, *shape, norm=False):
        if len(shape) == 1:
            t = (1.0 if norm else 0.0) + 0.1 * torch.randn(shape, dtype=torch.float64)
        else:
            fan_in = 1
            for d in shape[1:]:
                fan_in *= d
            t = torch.randn(shape, dtype=torch.float64) / fan_in ** 0.5
        self.stored[name] = t.to(self.dtype)

    def f64(self):
        return {k: v.double() for k, v in self.stored.items()}

    def linear(self, p, i, o, bias=True):
        self.make(f"{p}.weight", o, i)
        if bias:
            self.make(f"{p}.bias", o)

    def conv(self, p, i, o, k=3):
        self.make(f"{p}.weight", o, i, k, k)
        self.make(f"{p}.bias", o)

    def norm(self, p, c, names=("weight", "bias")):
        self.make(f"{p}.{names[0]}", c, norm=True)
        self.make(f"{p}.{names[1]}", c)

    def resnet(self, p, i, o, temb=None):
        self.norm(f"{p}.norm1", i)
        self.conv(f"{p}.conv1", i, o)
        self.norm(f"{p}.norm2", o)
        self.conv(f"{p}.conv2", o, o)
        if i != o:
            self.conv(f"{p}.conv_shortcut", i, o, 1)
        if temb:
            self.linear(f"{p}.time_emb_proj", temb, o)

    def cross_attention(self, p, q, c):
        for n in ("to_q", "to_k", "to_v"):
            self.linear(f"{p}.{n}", q if n == "to_q" else c, q, bias=False)
        self.linear(f"{p}.to_out.0", q, q)

    def basic(self, p, d, c):
        self.cross_attention(f"{p}.attn1", d, d)
        self.linear(f"{p}.ff.net.0.proj", d, 8 * d)
        self.linear(f"{p}.ff.net.2", 4 * d, d)
        self.cross_attention(f"{p}.attn2", d, c)
        for n in ("norm1", "norm2", "norm3"):
            self.norm(f"{p}.{n}", d)

    def spatial(self, p, ch, depth, context, linear=True):
        self.norm(f"{p}.norm", ch)
        if linear:
            self.linear(f"{p}.proj_in", ch, ch)
        else:
            self.conv(f"{p}.proj_in", ch, ch, 1)
        for i in range(depth):
            self.basic(f"{p}.transformer_blocks.{i}", ch, context)
        if linear:
            self.linear(f"{p}.proj_out", ch, ch)
        else:
            self.conv(f"{p}.proj_out", ch, ch, 1)

    def vae_attention(self, p, c, new=True, conv_shaped=False):
        names = ["to_q", "to_k", "to_v", "to_out.0"] if new else ["query", "key", "value", "proj_attn"]
        self.norm(f"{p}.group_norm", c)
        for n in names:
            if conv_shaped:
                self.make(f"{p}.{n}.weight", c, c, 1, 1)
                self.make(f"{p}.{n}.bias", c)
            else:
                self.linear(f"{p}.{n}", c, c)


def randn(*shape):
    return torch.randn(shape, dtype=torch.float64)


def f32(t):
    """Inputs are stored in float32; the reference starts from those values."""
    return t.float().double()


def blocks():
    w = Weights()
    w.resnet("r_shortcut", 32, 64, temb=16)
    w.resnet("r_same", 32, 32)
    w.cross_attention("xa", 32, 24)
    w.cross_attention("sa", 32, 32)
    w.linear("ff.net.0.proj", 16, 128)
    w.linear("ff.net.2", 64, 16)
    w.basic("bt", 32, 24)
    w.norm("bt_gamma.norm1", 32, ("gamma", "beta"))
    w.spatial("stl", 32, 1, 24, linear=True)
    w.spatial("stc", 32, 2, 24, linear=False)
    w.vae_attention("va_new", 32, new=True)
    w.vae_attention("va_old", 32, new=False, conv_shaped=True)
    w.conv("down_p0.conv", 8, 8)
    w.conv("down_p1.conv", 8, 8)
    w.conv("up.conv", 8, 8)
    W = w.f64()
    t = dict(w.stored)
    x = f32(randn(2, 32, 5, 6))
    temb = f32(randn(2, 16))
    t["in.resnet_x"], t["in.resnet_temb"] = x.float(), temb.float()
    t["out.r_shortcut"] = R.resnet(W, "r_shortcut", x, temb, 8, 1e-5, out=64)
    t["out.r_same"] = R.resnet(W, "r_same", x, None, 8, 1e-6, scale=2.0)

    xs = f32(randn(2, 5, 32))
    ctx = f32(randn(2, 7, 24))
    t["in.seq"], t["in.ctx"] = xs.float(), ctx.float()
    t["out.xa_plain"] = R.cross_attention(W, "xa", xs, ctx, 2, "plain")
    t["out.xa_flash"] = R.cross_attention(W, "xa", xs, ctx, 2, "flash")
    t["out.xa_sliced3"] = R.cross_attention(W, "xa", xs, ctx, 2, "sliced", 3)
    t["out.sa_plain"] = R.cross_attention(W, "sa", xs, None, 2, "plain")
    xf = f32(randn(2, 3, 16))
    t["in.ff"] = xf.float()
    t["out.ff"] = R.feed_forward(W, "ff", xf)
    t["out.bt"] = R.basic_transformer(W, "bt", xs, ctx, 2, "plain")
    t["out.bt_gamma_norm"] = R.layer_norm(W, "bt_gamma.norm1", xs)

    xm = f32(randn(2, 32, 3, 4))
    t["in.map"] = xm.float()
    t["out.stl"] = R.spatial_transformer(W, "stl", xm, ctx, 2, 1, 8, True, "plain")
    t["out.stc"] = R.spatial_transformer(W, "stc", xm, ctx, 2, 2, 8, False, "plain")

    xa = f32(randn(1, 32, 40, 41))  # 1640 positions: more than one chunk of rows
    t["in.vae_map"] = xa.float()
    t["out.va_new"] = R.vae_attention(W, "va_new", xa, 8)
    t["out.va_old"] = R.vae_attention(W, "va_old", xa, 8)
    one = f32(randn(1, 32, 1, 1))
    t["in.vae_pixel"] = one.float()
    t["out.va_pixel"] = R.vae_attention(W, "va_new", one, 8)

    xr = f32(randn(1, 8, 9, 7))
    t["in.resample"] = xr.float()
    t["out.down_p0"] = R.downsample(W, "down_p0", xr, 0)
    t["out.down_p1"] = R.downsample(W, "down_p1", xr, 1)
    t["out.up"] = R.upsample(W, "up", xr)
    t["out.up_size"] = R.upsample(W, "up", xr, (19, 13))
    save("blocks.safetensors", {k: (v.float() if v.dtype == torch.float64 else v) for k, v in t.items()})


def clip_weights(w, cfg, projection):
    e, n = cfg["embed"], cfg["layers"]
    w.make("text_model.embeddings.token_embedding.weight", cfg["vocab"], e)
    w.make("text_model.embeddings.position_embedding.weight", 77, e)
    for i in range(n):
        p = f"text_model.encoder.layers.{i}"
        for k in ("k_proj", "v_proj", "q_proj", "out_proj"):
            w.linear(f"{p}.self_attn.{k}", e, e)
        w.norm(f"{p}.layer_norm1", e)
        w.linear(f"{p}.mlp.fc1", e, cfg["inner"])
        w.linear(f"{p}.mlp.fc2", cfg["inner"], e)
        w.norm(f"{p}.layer_norm2", e, ("gamma", "beta") if i == 1 else ("weight", "bias"))
    w.norm("text_model.final_layer_norm", e)
    if projection:
        w.linear("text_projection", e, e, bias=False)


CLIP_CONFIGS = {
    "clip_l": dict(vocab=1000, embed=32, inner=64, layers=2, heads=2, activation="quick_gelu"),
    "clip_g": dict(vocab=1000, embed=64, inner=128, layers=2, heads=2, activation="gelu"),
}
# The weights of clip(), in float64, for conditioning().
CLIP_WEIGHTS = {}


def clip():
    configs = CLIP_CONFIGS
    ids = torch.full((2, 77), 998, dtype=torch.int64)
    ids[0, 0], ids[1, 0] = 997, 997
    ids[0, 1:9] = torch.randint(0, 990, (8,))
    ids[0, 9] = 999
    ids[1, 1:30] = torch.randint(0, 990, (29,))
    ids[1, 30] = 999
    for name, cfg in configs.items():
        w = Weights()
        clip_weights(w, cfg, projection=name == "clip_g")
        W = w.f64()
        CLIP_WEIGHTS[name] = W
        t = dict(w.stored)
        t["in.ids"] = ids
        hidden, pooled = R.clip(W, cfg, ids)
        t["out.hidden"], t["out.pooled"] = hidden.float(), pooled.float()
        t["out.hidden_after5"] = R.clip(W, cfg, ids, after=5)[0].float()
        t["out.hidden_penultimate"] = R.clip(W, cfg, ids, layers_from_end=2)[0].float()
        save(f"{name}.safetensors", t)


UNET_TINY = dict(levels=[(32, None, 1), (64, 1, 2), (64, 1, 2)], layers_per_block=1, addition_time_dim=8)


def unet_weights(w, cfg, ctx_dim, in_ch=4, out_ch=4, addition=None):
    """Every tensor of a UNet checkpoint; addition = (text dim, time dim, ids)."""
    levels, lpb, n = cfg["levels"], cfg["layers_per_block"], len(cfg["levels"])
    c0 = levels[0][0]
    w.conv("conv_in", in_ch, c0)
    w.linear("time_embedding.linear_1", c0, 4 * c0)
    w.linear("time_embedding.linear_2", 4 * c0, 4 * c0)
    if addition:
        w.linear("add_embedding.linear_1", addition[0] + addition[2] * addition[1], 4 * c0)
        w.linear("add_embedding.linear_2", 4 * c0, 4 * c0)
    for i, (out, depth, heads) in enumerate(levels):
        cin = c0 if i == 0 else levels[i - 1][0]
        for j in range(lpb):
            w.resnet(f"down_blocks.{i}.resnets.{j}", cin if j == 0 else out, out, temb=4 * c0)
            if depth:
                w.spatial(f"down_blocks.{i}.attentions.{j}", out, depth, ctx_dim)
        if i < n - 1:
            w.conv(f"down_blocks.{i}.downsamplers.0.conv", out, out)
    cl = levels[-1][0]
    w.resnet("mid_block.resnets.0", cl, cl, temb=4 * c0)
    w.spatial("mid_block.attentions.0", cl, levels[-1][1] or 1, ctx_dim)
    w.resnet("mid_block.resnets.1", cl, cl, temb=4 * c0)
    for i in range(n):
        out, depth, heads = levels[n - 1 - i]
        prev = cl if i == 0 else levels[n - i][0]
        cin = levels[0][0] if i == n - 1 else levels[n - i - 2][0]
        m = lpb + 1
        for j in range(m):
            a = prev if j == 0 else out
            b = cin if j == m - 1 else out
            w.resnet(f"up_blocks.{i}.resnets.{j}", a + b, out, temb=4 * c0)
            if depth:
                w.spatial(f"up_blocks.{i}.attentions.{j}", out, depth, ctx_dim)
        if i < n - 1:
            w.conv(f"up_blocks.{i}.upsamplers.0.conv", out, out)
    w.norm("conv_norm_out", c0)
    w.conv("conv_out", c0, out_ch)


def unet():
    w = Weights(torch.float16)
    cfg = UNET_TINY
    ctx_dim = 96
    unet_weights(w, cfg, ctx_dim, addition=(16, 8, 6))
    W = w.f64()
    t = dict(w.stored)
    lat = f32(randn(2, 4, 8, 8))
    text = f32(randn(2, 7, ctx_dim))
    t["in.latents"], t["in.text"] = lat.float(), text.float()
    t["out.plain"] = R.unet(W, cfg, lat, 999.0, text, "plain").float()
    t["out.flash"] = R.unet(W, cfg, lat, 999.0, text, "flash").float()
    odd = f32(randn(1, 4, 5, 7))
    t["in.latents_odd"] = odd.float()
    t["out.odd"] = R.unet(W, cfg, odd, 500.0, text[:1], "plain").float()
    pooled = f32(randn(2, 16))
    ids = torch.tensor([[1024.0, 1024, 0, 0, 1024, 1024], [512, 768, 16, 8, 1024, 1024]], dtype=torch.float64)
    t["in.text_embeds"], t["in.time_ids"] = pooled.float(), ids.float()
    t["out.added"] = R.unet(W, cfg, lat, 999.0, text, "plain", added=(pooled, ids)).float()
    save("unet_tiny.safetensors", t)


VAE_TINY = dict(block_out_channels=[32, 32, 64, 64], layers_per_block=1, groups=32)


def vae_weights(w, cfg, new_names=(True, False)):
    """Every tensor of a VAE checkpoint; new_names: the attention naming of
    the encoder's and the decoder's middle block."""
    ch, lpb = cfg["block_out_channels"], cfg["layers_per_block"]
    w.conv("encoder.conv_in", 3, ch[0])
    for i, out in enumerate(ch):
        cin = ch[0] if i == 0 else ch[i - 1]
        for j in range(lpb):
            w.resnet(f"encoder.down_blocks.{i}.resnets.{j}", cin if j == 0 else out, out)
        if i < len(ch) - 1:
            w.conv(f"encoder.down_blocks.{i}.downsamplers.0.conv", out, out)
    for half, new in zip(("encoder", "decoder"), new_names):
        c = ch[-1]
        w.resnet(f"{half}.mid_block.resnets.0", c, c)
        w.vae_attention(f"{half}.mid_block.attentions.0", c, new=new)
        w.resnet(f"{half}.mid_block.resnets.1", c, c)
    w.norm("encoder.conv_norm_out", ch[-1])
    w.conv("encoder.conv_out", ch[-1], 8)
    rev = list(reversed(ch))
    w.conv("decoder.conv_in", 4, rev[0])
    for i, out in enumerate(rev):
        cin = rev[0] if i == 0 else rev[i - 1]
        for j in range(lpb + 1):
            w.resnet(f"decoder.up_blocks.{i}.resnets.{j}", cin if j == 0 else out, out)
        if i < len(rev) - 1:
            w.conv(f"decoder.up_blocks.{i}.upsamplers.0.conv", out, out)
    w.norm("decoder.conv_norm_out", rev[-1])
    w.conv("decoder.conv_out", rev[-1], 3)
    w.conv("quant_conv", 8, 8, 1)
    w.conv("post_quant_conv", 4, 4, 1)


def vae():
    w = Weights(torch.float16)
    cfg = VAE_TINY
    vae_weights(w, cfg)
    W = w.f64()
    t = dict(w.stored)
    image = f32(torch.rand(1, 3, 32, 40, dtype=torch.float64) * 2 - 1)
    t["in.image"] = image.float()
    mean, std = R.vae_encode(W, cfg, image)
    t["out.mean"], t["out.std"] = mean.float(), std.float()
    z = f32(randn(1, 4, 4, 5))
    t["in.latents"] = z.float()
    t["out.decoded"] = R.vae_decode(W, cfg, z).float()
    save("vae_tiny.safetensors", t)


# A two-level UNet whose context is both fixture encoders' width (32 + 64)
# and whose added conditioning takes clip_g's 64-wide projection.
UNET_COND = dict(levels=[(32, None, 1), (32, 1, 2)], layers_per_block=1, addition_time_dim=8)
TOKENIZER = os.path.join(os.path.dirname(__file__), "..", "..", "platform", "tokenizer", "tests", "data",
                         "fixtures", "clip_bpe.json")


def word_ids(text):
    """CLIP ids of a text of single-letter words: each word is one token of
    the test tokenizer, between its start and end tokens."""
    with open(TOKENIZER) as f:
        spec = json.load(f)
    vocab = spec["model"]["vocab"]
    added = {t["content"]: t["id"] for t in spec["added_tokens"]}
    return [added["<|startoftext|>"]] + [vocab[w + "</w>"] for w in text.split()] + [added["<|endoftext|>"]], \
        vocab["!"]


def conditioning():
    """The render's conditioning of the UNet, both forms, from the clip_l and
    clip_g fixtures: per case the context of a UNet file without and with
    added conditioning, the added conditioning, and the UNet's prediction
    for fixed latents under each."""
    w = Weights(torch.float16)
    cfg = UNET_COND
    unet_weights(w, cfg, 96, addition=(64, 8, 6))
    W = w.f64()
    t = {f"unet.{k}": v for k, v in w.stored.items()}
    letters = "abcdefghijklmnopqrstuvwxyz"
    cases = {
        "short": ("a b c d e", True),
        "long": (" ".join(letters[i % 26] for i in range(90)), True),
        "unguided": ("a b c d e", False),
    }
    height, width = 96, 64
    neg_ids, pad = word_ids("x y z")
    for name, (prompt, guidance) in cases.items():
        ids, _ = word_ids(prompt)
        t[f"in.{name}.prompt_ids"] = torch.tensor(ids, dtype=torch.int64)
        encoded = [R.encoder_conditioning(CLIP_WEIGHTS[e], CLIP_CONFIGS[e], ids, neg_ids, pad, guidance)
                   for e in ("clip_l", "clip_g")]
        rows = 2 if guidance else 1
        lat = f32(randn(rows, 4, height // 8, width // 8))
        t[f"in.{name}.latents"] = lat.float()
        for path in ("plain", "added"):
            context, added = R.unet_conditioning(encoded, path == "added", height, width)
            t[f"out.{name}.context_{path}"] = context.float()
            t[f"out.{name}.prediction_{path}"] = R.unet(W, cfg, lat, 500.0, context, "flash", added=added).float()
            if added:
                t[f"out.{name}.text_embeds"] = added[0].float()
                t[f"out.{name}.time_ids"] = added[1].float()
    t["in.negative_ids"] = torch.tensor(neg_ids, dtype=torch.int64)
    save("conditioning.safetensors", t)


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    with torch.no_grad():
        blocks()
        clip()
        unet()
        vae()
        conditioning()
