"""A PyTorch reference of the Z-Image transformer and the Qwen3 text encoder,
written from the architecture notes (shapes and names of the public
checkpoints) in float64. The choices those notes leave open are the same
constants as in core/src/models/z_image/transformer.cc; change both together.
"""
import math

import torch

# --- open choices (see transformer.cc) ---
TIME_FREQUENCIES = 256
TIME_MAX_PERIOD = 10000.0
TIME_HIDDEN = 1024
ADALN_MAX = 256
SEQ_MULTIPLE = 32
CAPTION_START = 1
FINAL_NORM_EPS = 1e-6
BLOCK_MODULATION_SILU = False
GATE_TANH = True


def adaln_dim(dim):
    return min(dim, ADALN_MAX)


def ffn_hidden(dim):
    return dim * 8 // 3


def rms_norm(x, w, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def linear(x, w, p, bias=True):
    y = x @ w[p + ".weight"].t()
    if bias:
        y = y + w[p + ".bias"]
    return y


def time_embedding(t, cfg, w):
    half = TIME_FREQUENCIES // 2
    freqs = torch.exp(-math.log(TIME_MAX_PERIOD) * torch.arange(half, dtype=torch.float64) / half)
    args = t * cfg["t_scale"] * freqs
    emb = torch.cat([torch.cos(args), torch.sin(args)])[None].to(w["t_embedder.mlp.0.weight"].dtype)
    h = torch.nn.functional.silu(linear(emb, w, "t_embedder.mlp.0"))
    return linear(h, w, "t_embedder.mlp.2")


def rope_angles(pos, cfg):
    """pos (L, 3) integers → angles (L, head_dim / 2): axis 0 pairs, then 1, then 2."""
    parts = []
    for a, d in enumerate(cfg["axes_dims"]):
        freq = 1.0 / (cfg["rope_theta"] ** (torch.arange(0, d, 2, dtype=torch.float64) / d))
        parts.append(pos[:, a : a + 1].double() * freq[None])
    # The angles as a float32 table holds them.
    return torch.cat(parts, dim=1).float().double()


def apply_rope(x, ang):
    """x (H, L, D), interleaved pairs (x[2i], x[2i+1]) turned by ang (L, D/2)."""
    xr = x.reshape(*x.shape[:-1], -1, 2)
    a, b = xr[..., 0], xr[..., 1]
    c, s = torch.cos(ang).to(x.dtype), torch.sin(ang).to(x.dtype)
    return torch.stack([a * c - b * s, a * s + b * c], dim=-1).reshape(x.shape)


def attention(x, w, p, ang, cfg):
    L = x.shape[0]
    heads, kv = cfg["n_heads"], cfg["n_kv_heads"]
    hd = cfg["dim"] // heads
    q = linear(x, w, p + "to_q", False).reshape(L, heads, hd)
    k = linear(x, w, p + "to_k", False).reshape(L, kv, hd)
    v = linear(x, w, p + "to_v", False).reshape(L, kv, hd)
    if cfg["qk_norm"]:
        q = rms_norm(q, w[p + "norm_q.weight"], cfg["norm_eps"])
        k = rms_norm(k, w[p + "norm_k.weight"], cfg["norm_eps"])
    q, k, v = q.transpose(0, 1), k.transpose(0, 1), v.transpose(0, 1)
    q, k = apply_rope(q, ang), apply_rope(k, ang)
    rep = heads // kv
    k, v = k.repeat_interleave(rep, 0), v.repeat_interleave(rep, 0)
    a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(hd), dim=-1) @ v
    return linear(a.transpose(0, 1).reshape(L, heads * hd), w, p + "to_out.0", False)


def feed_forward(x, w, p):
    return linear(torch.nn.functional.silu(linear(x, w, p + "w1", False)) * linear(x, w, p + "w3", False), w,
                  p + "w2", False)


def block(x, w, p, c, ang, cfg):
    eps = cfg["norm_eps"]
    n = lambda name, v: rms_norm(v, w[p + name + ".weight"], eps)  # noqa: E731
    if c is None:
        x = x + n("attention_norm2", attention(n("attention_norm1", x), w, p + "attention.", ang, cfg))
        return x + n("ffn_norm2", feed_forward(n("ffn_norm1", x), w, p + "feed_forward."))
    cin = torch.nn.functional.silu(c) if BLOCK_MODULATION_SILU else c
    scale_a, gate_a, scale_f, gate_f = linear(cin, w, p + "adaLN_modulation.0").chunk(4, dim=1)
    if GATE_TANH:
        gate_a, gate_f = gate_a.tanh(), gate_f.tanh()
    x = x + gate_a * n("attention_norm2",
                       attention(n("attention_norm1", x) * (1 + scale_a), w, p + "attention.", ang, cfg))
    return x + gate_f * n("ffn_norm2", feed_forward(n("ffn_norm1", x) * (1 + scale_f), w, p + "feed_forward."))


def padded(n):
    return n + (-n) % SEQ_MULTIPLE


def transformer(latent, t, caption, cfg, w, mask=None):
    """latent (1, C, F, H, W), caption (1, n, cap_feat_dim) → prediction (1, C, F, H, W)."""
    p, pf = cfg["all_patch_size"][0], cfg["all_f_patch_size"][0]
    key = f"{p}-{pf}"
    _, C, F, H, W = latent.shape
    Ft, Ht, Wt = F // pf, H // p, W // p
    cap = caption[0]
    if mask is not None:
        cap = cap[mask[0] != 0]
    c = time_embedding(t, cfg, w)

    x = latent[0].reshape(C, Ft, pf, Ht, p, Wt, p).permute(1, 3, 5, 2, 4, 6, 0).reshape(Ft * Ht * Wt, -1)
    n_img = x.shape[0]
    x = linear(x, w, f"all_x_embedder.{key}")
    x = torch.cat([x, w["x_pad_token"].expand(padded(n_img) - n_img, -1)])

    y = linear(rms_norm(cap, w["cap_embedder.0.weight"], cfg["norm_eps"]), w, "cap_embedder.1")
    n_cap = y.shape[0]
    y = torch.cat([y, w["cap_pad_token"].expand(padded(n_cap) - n_cap, -1)])
    n_cap_pad = y.shape[0]

    cap_pos = torch.zeros(n_cap_pad, 3, dtype=torch.int64)
    cap_pos[:, 0] = torch.arange(n_cap_pad) + CAPTION_START
    img_pos = torch.zeros(padded(n_img), 3, dtype=torch.int64)
    f, h, ww = torch.meshgrid(torch.arange(Ft), torch.arange(Ht), torch.arange(Wt), indexing="ij")
    img_pos[:n_img, 0] = f.reshape(-1) + n_cap_pad + CAPTION_START
    img_pos[:n_img, 1] = h.reshape(-1)
    img_pos[:n_img, 2] = ww.reshape(-1)
    img_ang, cap_ang = rope_angles(img_pos, cfg), rope_angles(cap_pos, cfg)

    for i in range(cfg["n_refiner_layers"]):
        x = block(x, w, f"noise_refiner.{i}.", c, img_ang, cfg)
    for i in range(cfg["n_refiner_layers"]):
        y = block(y, w, f"context_refiner.{i}.", None, cap_ang, cfg)
    u = torch.cat([x, y])
    ang = torch.cat([img_ang, cap_ang])
    for i in range(cfg["n_layers"]):
        u = block(u, w, f"layers.{i}.", c, ang, cfg)

    u = u[:n_img]
    scale = 1 + linear(torch.nn.functional.silu(c), w, f"all_final_layer.{key}.adaLN_modulation.1")
    u = torch.nn.functional.layer_norm(u, (u.shape[-1],), eps=FINAL_NORM_EPS) * scale
    u = linear(u, w, f"all_final_layer.{key}.linear")
    u = u.reshape(Ft, Ht, Wt, pf, p, p, C).permute(6, 0, 3, 1, 4, 2, 5).reshape(1, C, F, H, W)
    return u


# --- Qwen3 decoder (the text encoder) ---

def qwen3_hidden_states(ids, cfg, w, prefix=""):
    """All hidden states: the embeddings, then the output of every layer
    (before the final norm); returns the list of (n, hidden) tensors."""
    g = lambda name: w[prefix + name]  # noqa: E731
    x = g("embed_tokens.weight")[ids]
    n = len(ids)
    heads, kv, hd = cfg["num_attention_heads"], cfg["num_key_value_heads"], cfg["head_dim"]
    eps = cfg["rms_norm_eps"]
    inv = 1.0 / (cfg["rope_theta"] ** (torch.arange(0, hd, 2, dtype=torch.float64) / hd))
    ang = torch.arange(n, dtype=torch.float64)[:, None] * inv[None]
    dt = x.dtype
    cos, sin = torch.cos(ang).to(dt), torch.sin(ang).to(dt)

    def rope(t):  # t (heads, n, hd), rotate halves
        a, b = t[..., : hd // 2], t[..., hd // 2 :]
        return torch.cat([a * cos - b * sin, b * cos + a * sin], dim=-1)

    states = [x]
    mask = torch.full((n, n), float("-inf"), dtype=dt).triu(1)
    for i in range(cfg["num_hidden_layers"]):
        p = f"layers.{i}."
        h = rms_norm(x, g(p + "input_layernorm.weight"), eps)
        q = (h @ g(p + "self_attn.q_proj.weight").t()).reshape(n, heads, hd)
        k = (h @ g(p + "self_attn.k_proj.weight").t()).reshape(n, kv, hd)
        v = (h @ g(p + "self_attn.v_proj.weight").t()).reshape(n, kv, hd)
        q = rms_norm(q, g(p + "self_attn.q_norm.weight"), eps).transpose(0, 1)
        k = rms_norm(k, g(p + "self_attn.k_norm.weight"), eps).transpose(0, 1)
        v = v.transpose(0, 1)
        q, k = rope(q), rope(k)
        rep = heads // kv
        k, v = k.repeat_interleave(rep, 0), v.repeat_interleave(rep, 0)
        a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(hd) + mask, dim=-1) @ v
        x = x + a.transpose(0, 1).reshape(n, heads * hd) @ g(p + "self_attn.o_proj.weight").t()
        h = rms_norm(x, g(p + "post_attention_layernorm.weight"), eps)
        m = torch.nn.functional.silu(h @ g(p + "mlp.gate_proj.weight").t()) * (h @ g(p + "mlp.up_proj.weight").t())
        x = x + m @ g(p + "mlp.down_proj.weight").t()
        states.append(x)
    return states


def qwen3_logits(ids, cfg, w, prefix=""):
    x = qwen3_hidden_states(ids, cfg, w, prefix)[-1]
    x = rms_norm(x, w[prefix + "norm.weight"], cfg["rms_norm_eps"])
    return x @ w[prefix + "embed_tokens.weight"].t()
