"""The SD3 transformer (MMDiT) in plain PyTorch, written from the
description of its blocks and model, for the fixtures of the C++ tests and
the benchmark peer. Weights are a dict name -> tensor under the
checkpoint's names (without the "model.diffusion_model." prefix).
"""
import math

import torch
import torch.nn.functional as F

EPS = 1e-6


def linear(w, p, x):
    return F.linear(x, w[p + ".weight"], w[p + ".bias"])


def norm_plain(x):
    return F.layer_norm(x, (x.shape[-1],), eps=EPS)


def modulate(x, shift, scale):
    return shift.unsqueeze(1) + x * (scale.unsqueeze(1) + 1)


def gelu_tanh(x):
    return 0.5 * x * (1 + torch.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)))


def timestep_frequencies(t, freq):
    half = freq // 2
    factor = torch.tensor(-9.210340371976184 / half, dtype=torch.float32)
    freqs = torch.exp(torch.arange(0, half, dtype=torch.float32) * factor)
    args = t.float()[:, None] * freqs[None, :]
    return torch.cat([torch.cos(args), torch.sin(args)], dim=1).half()


def mlp2(w, p, x):
    return linear(w, p + ".mlp.2", F.silu(linear(w, p + ".mlp.0", x)))


def rms_heads(x, weight, head_dim):
    n, l, d = x.shape
    h = x.reshape(n, l, d // head_dim, head_dim)
    h = h * torch.rsqrt(h.pow(2).mean(-1, keepdim=True) + EPS) * weight
    return h.reshape(n, l, d)


class Cfg:
    def __init__(self, depth, head_dim, pooled_dim, grid, context_dim, freq, patch=2, in_ch=16, out_ch=16):
        self.depth, self.head_dim, self.pooled_dim = depth, head_dim, pooled_dim
        self.grid, self.context_dim, self.freq = grid, context_dim, freq
        self.patch, self.in_ch, self.out_ch = patch, in_ch, out_ch
        self.hidden = head_dim * depth
        self.heads = depth


def projections(w, p, x, head_dim, qkv_only=False):
    fused = linear(w, p + ".qkv", x)
    n, l, d = fused.shape
    parts = fused.reshape(n, l, 3, d // (3 * head_dim), head_dim)
    q = parts[:, :, 0].reshape(n, l, -1)
    k = parts[:, :, 1].reshape(n, l, -1)
    v = parts[:, :, 2]
    if not qkv_only and (p + ".ln_k.weight") in w:
        q = rms_heads(q, w[p + ".ln_q.weight"], head_dim)
        k = rms_heads(k, w[p + ".ln_k.weight"], head_dim)
    return q, k, v


def attention(q, k, v, heads):
    b, t, hidden = q.shape
    d = hidden // heads
    q = q.reshape(b, t, heads, d).transpose(1, 2)
    k = k.reshape(b, k.shape[1], heads, d).transpose(1, 2)
    v = v.transpose(1, 2)
    scale = float(torch.tensor(1 / math.sqrt(d), dtype=torch.float32))
    a = torch.softmax((q @ k.transpose(-1, -2)) * scale, dim=-1) @ v
    return a.transpose(1, 2).reshape(b, t, hidden)


def mods(w, p, c, k):
    return linear(w, p + ".adaLN_modulation.1", F.silu(c)).chunk(k, dim=-1)


def block_pre(w, p, x, c, cfg, kind):
    """kind: "dit", "dual" or "qkv"."""
    k = {"dit": 6, "dual": 9, "qkv": 2}[kind]
    m = mods(w, p, c, k)
    n = norm_plain(x)
    qkv = projections(w, p + ".attn", modulate(n, m[0], m[1]), cfg.head_dim, qkv_only=kind == "qkv")
    if kind == "qkv":
        return qkv, None, m
    qkv2 = projections(w, p + ".attn2", modulate(n, m[6], m[7]), cfg.head_dim) if kind == "dual" else None
    return qkv, qkv2, m


def mlp(w, p, x):
    return linear(w, p + ".fc2", gelu_tanh(linear(w, p + ".fc1", x)))


def block_post(w, p, a, x, m, a2=None):
    x = x + linear(w, p + ".attn.proj", a) * m[2].unsqueeze(1)
    if a2 is not None:
        x = x + linear(w, p + ".attn2.proj", a2) * m[8].unsqueeze(1)
    h = mlp(w, p + ".mlp", modulate(norm_plain(x), m[3], m[4]))
    return x + h * m[5].unsqueeze(1)


def joint_layer(w, i, ctx, x, c, cfg, final=False):
    p = f"joint_blocks.{i}"
    dual = not final and (p + ".x_block.attn2.qkv.weight") in w
    cq, _, cm = block_pre(w, p + ".context_block", ctx, c, cfg, "qkv" if final else "dit")
    xq, xq2, xm = block_pre(w, p + ".x_block", x, c, cfg, "dual" if dual else "dit")
    q = torch.cat([cq[0], xq[0]], 1)
    k = torch.cat([cq[1], xq[1]], 1)
    v = torch.cat([cq[2], xq[2]], 1)
    a = attention(q, k, v, cfg.heads)
    lc = ctx.shape[1]
    a2 = attention(*xq2, cfg.heads) if dual else None
    x_new = block_post(w, p + ".x_block", a[:, lc:], x, xm, a2)
    if final:
        return None, x_new
    return block_post(w, p + ".context_block", a[:, :lc], ctx, cm), x_new


def forward(w, cfg, x, t, y, context):
    n, _, h, wd = x.shape
    p = cfg.patch
    hp, wp = (h + 1) // p, (wd + 1) // p
    top, left = (cfg.grid - hp) // 2, (cfg.grid - wp) // 2
    table = w["pos_embed"].reshape(1, cfg.grid, cfg.grid, cfg.hidden)[:, top:top + hp, left:left + wp]
    patches = F.conv2d(x, w["x_embedder.proj.weight"], w["x_embedder.proj.bias"], stride=p)
    tokens = patches.flatten(2).transpose(1, 2) + table.reshape(1, hp * wp, cfg.hidden)
    temb = mlp2(w, "t_embedder", timestep_frequencies(t, cfg.freq).to(x.dtype))
    c = temb + mlp2(w, "y_embedder", y)
    ctx = linear(w, "context_embedder", context)
    for i in range(cfg.depth - 1):
        ctx, tokens = joint_layer(w, i, ctx, tokens, c, cfg)
    _, tokens = joint_layer(w, cfg.depth - 1, ctx, tokens, c, cfg, final=True)
    m = mods(w, "final_layer", c, 2)
    out = linear(w, "final_layer.linear", modulate(norm_plain(tokens), m[0], m[1]))
    out = out.reshape(n, hp, wp, p, p, cfg.out_ch).permute(0, 5, 1, 3, 2, 4).reshape(n, cfg.out_ch, hp * p, wp * p)
    return out[:, :, :h, :wd]


def manifest(cfg, dual_layers=(), norms=True, context_final_norms=True):
    """Name -> shape of every tensor of a checkpoint of this configuration."""
    hd, h = cfg.head_dim, cfg.hidden
    m = {}

    def lin(p, i, o):
        m[p + ".weight"] = (o, i)
        m[p + ".bias"] = (o,)

    def proj(p, with_proj=True, with_norms=norms):
        lin(p + ".qkv", h, 3 * h)
        if with_proj:
            lin(p + ".proj", h, h)
        if with_norms:
            m[p + ".ln_q.weight"] = (hd,)
            m[p + ".ln_k.weight"] = (hd,)

    def dit(p, k, dual=False):
        proj(p + ".attn")
        if dual:
            proj(p + ".attn2")
        lin(p + ".mlp.fc1", h, 4 * h)
        lin(p + ".mlp.fc2", 4 * h, h)
        lin(p + ".adaLN_modulation.1", h, k * h)

    for i in range(cfg.depth):
        p = f"joint_blocks.{i}"
        final = i == cfg.depth - 1
        dual = i in dual_layers
        dit(p + ".x_block", 9 if dual else 6, dual)
        if final:
            proj(p + ".context_block.attn", with_proj=False, with_norms=norms and context_final_norms)
            lin(p + ".context_block.adaLN_modulation.1", h, 2 * h)
        else:
            dit(p + ".context_block", 6)
    m["pos_embed"] = (1, cfg.grid * cfg.grid, h)
    m["x_embedder.proj.weight"] = (h, cfg.in_ch, cfg.patch, cfg.patch)
    m["x_embedder.proj.bias"] = (h,)
    lin("t_embedder.mlp.0", cfg.freq, h)
    lin("t_embedder.mlp.2", h, h)
    lin("y_embedder.mlp.0", cfg.pooled_dim, h)
    lin("y_embedder.mlp.2", h, h)
    lin("context_embedder", cfg.context_dim, h)
    lin("final_layer.linear", h, cfg.patch * cfg.patch * cfg.out_ch)
    lin("final_layer.adaLN_modulation.1", h, 2 * h)
    return m


def latent_to_rgb(latent, factors, bias, scale, shift):
    """The preview projection: batch row 0's channel vectors times the
    (C, 3) factor rows, plus the bias, times scale plus shift -> (1, 3, H, W)."""
    x = latent[0].permute(1, 2, 0)  # (H, W, C)
    rgb = x @ factors
    if bias is not None:
        rgb = rgb + bias
    rgb = rgb * scale + shift
    return rgb.permute(2, 0, 1).unsqueeze(0)
