"""The Flux transformer in plain PyTorch, written from the design of its
blocks, for the fixtures of the C++ tests and the benchmark peer.

Weights are a dict of tensors under the checkpoints' names; every function
computes in the dtype of its inputs (float64 for the fixtures).
"""
import math

import torch
import torch.nn.functional as F

EPS = 1e-6


class Config:
    def __init__(self, in_channels=64, vector_in_dim=768, txt_in_dim=4096, hidden_size=3072, mlp_ratio=4.0,
                 num_heads=24, depth=19, depth_single=38, axes_dim=(16, 56, 56), theta=10000, qkv_bias=True):
        self.in_channels = in_channels
        self.vector_in_dim = vector_in_dim
        self.txt_in_dim = txt_in_dim
        self.hidden_size = hidden_size
        self.mlp_ratio = mlp_ratio
        self.num_heads = num_heads
        self.depth = depth
        self.depth_single = depth_single
        self.axes_dim = list(axes_dim)
        self.theta = theta
        self.qkv_bias = qkv_bias

    @property
    def mlp_size(self):
        return int(self.hidden_size * self.mlp_ratio)


def manifest(c):
    """Every tensor name with its shape, in the order the model asks for them
    (safetensors order: weight before bias)."""
    H, M = c.hidden_size, c.mlp_size
    d = H // c.num_heads
    out = []

    def lin(p, i, o, bias=True):
        out.append((f"{p}.weight", (o, i)))
        if bias:
            out.append((f"{p}.bias", (o,)))

    lin("img_in", c.in_channels, H)
    lin("txt_in", c.txt_in_dim, H)
    for i in range(c.depth):
        for s in ("img", "txt"):
            p = f"double_blocks.{i}.{s}"
            lin(f"{p}_mod.lin", H, 6 * H)
            lin(f"{p}_attn.qkv", H, 3 * H, c.qkv_bias)
            out.append((f"{p}_attn.norm.query_norm.scale", (d,)))
            out.append((f"{p}_attn.norm.key_norm.scale", (d,)))
            lin(f"{p}_attn.proj", H, H)
            lin(f"{p}_mlp.0", H, M)
            lin(f"{p}_mlp.2", M, H)
    for i in range(c.depth_single):
        p = f"single_blocks.{i}"
        lin(f"{p}.linear1", H, 3 * H + M)
        lin(f"{p}.linear2", H + M, H)
        out.append((f"{p}.norm.query_norm.scale", (d,)))
        out.append((f"{p}.norm.key_norm.scale", (d,)))
        lin(f"{p}.modulation.lin", H, 3 * H)
    lin("time_in.in_layer", 256, H)
    lin("time_in.out_layer", H, H)
    lin("vector_in.in_layer", c.vector_in_dim, H)
    lin("vector_in.out_layer", H, H)
    lin("final_layer.linear", H, c.in_channels)
    lin("final_layer.adaLN_modulation.1", H, 2 * H)
    return out


def linear(w, p, x):
    y = x @ w[f"{p}.weight"].t()
    b = w.get(f"{p}.bias")
    return y if b is None else y + b


def layer_norm(x):
    return F.layer_norm(x, (x.shape[-1],), eps=EPS)


def rms_norm(x, scale):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + EPS) * scale


def gelu_tanh(x):
    return 0.5 * x * (1.0 + torch.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def timestep_embedding(t, dtype):
    """(N) → (N, 256): cosines of 1000 t · f_i, then the sines (f32 inside)."""
    freqs = torch.exp(torch.arange(128, dtype=torch.float32) * torch.tensor(-math.log(10000.0) / 128,
                                                                           dtype=torch.float32))
    args = (t * 1000.0).float()[:, None] * freqs[None]
    return torch.cat([torch.cos(args), torch.sin(args)], dim=-1).to(dtype)


def inverse_frequencies(dim, theta):
    if dim % 2:
        raise ValueError(f"dim {dim} is odd")
    out = []
    for j in range(dim // 2):
        power = torch.tensor(float(theta) ** (2 * j / dim), dtype=torch.float64).float()
        out.append(torch.tensor(1.0, dtype=torch.float32) / power)
    return torch.stack(out)


def rope(ids, axes_dim, theta):
    """ids (b, n, A) → pe (b, 1, n, P, 2, 2)."""
    parts = []
    for i in range(ids.shape[-1]):
        omega = inverse_frequencies(axes_dim[i], theta).to(ids.dtype)
        angles = ids[..., i][..., None] * omega[None, None]
        c, s = torch.cos(angles), torch.sin(angles)
        m = torch.stack([c, -s, s, c], dim=3)
        parts.append(m.reshape(*angles.shape, 2, 2))
    return torch.cat(parts, dim=2)[:, None]


def apply_rope(x, pe):
    xs = x.reshape(*x.shape[:-1], -1, 1, 2)
    out = pe[..., 0] * xs[..., 0] + pe[..., 1] * xs[..., 1]
    return out.reshape(x.shape)


def attention(q, k, v, pe):
    q, k = apply_rope(q, pe), apply_rope(k, pe)
    scale = 1.0 / math.sqrt(q.shape[-1])
    p = torch.softmax((q @ k.transpose(-1, -2)) * scale, dim=-1)
    o = p @ v
    b, h, L, d = o.shape
    return o.transpose(1, 2).reshape(b, L, h * d)


def modulation(w, p, vec, n):
    m = linear(w, p, F.silu(vec))[:, None, :]
    return m.chunk(n, dim=-1)


def qkv_split(t, heads):
    b, L, _ = t.shape
    r = t.reshape(b, L, 3, heads, -1)
    return [r[:, :, i].transpose(1, 2) for i in range(3)]


def modulate(shift, scale, x):
    return x * (1 + scale) + shift


def double_block(w, p, c, img, txt, vec, pe):
    im = modulation(w, f"{p}.img_mod.lin", vec, 6)
    tm = modulation(w, f"{p}.txt_mod.lin", vec, 6)
    streams = {}
    for s, x, m in (("img", img, im), ("txt", txt, tm)):
        a = modulate(m[0], m[1], layer_norm(x))
        q, k, v = qkv_split(linear(w, f"{p}.{s}_attn.qkv", a), c.num_heads)
        q = rms_norm(q, w[f"{p}.{s}_attn.norm.query_norm.scale"])
        k = rms_norm(k, w[f"{p}.{s}_attn.norm.key_norm.scale"])
        streams[s] = (q, k, v)
    q = torch.cat([streams["txt"][0], streams["img"][0]], dim=2)
    k = torch.cat([streams["txt"][1], streams["img"][1]], dim=2)
    v = torch.cat([streams["txt"][2], streams["img"][2]], dim=2)
    attn = attention(q, k, v, pe)
    n_txt = txt.shape[1]
    out = {}
    for s, x, m, a in (("img", img, im, attn[:, n_txt:]), ("txt", txt, tm, attn[:, :n_txt])):
        x = x + m[2] * linear(w, f"{p}.{s}_attn.proj", a)
        h = modulate(m[3], m[4], layer_norm(x))
        h = linear(w, f"{p}.{s}_mlp.2", gelu_tanh(linear(w, f"{p}.{s}_mlp.0", h)))
        out[s] = x + m[5] * h
    return out["img"], out["txt"]


def single_block(w, p, c, x, vec, pe):
    H, M = c.hidden_size, c.mlp_size
    shift, scale, gate = modulation(w, f"{p}.modulation.lin", vec, 3)
    u = modulate(shift, scale, layer_norm(x))
    t = linear(w, f"{p}.linear1", u)
    q, k, v = qkv_split(t[..., :3 * H], c.num_heads)
    q = rms_norm(q, w[f"{p}.norm.query_norm.scale"])
    k = rms_norm(k, w[f"{p}.norm.key_norm.scale"])
    a = attention(q, k, v, pe)
    h = torch.cat([a, gelu_tanh(t[..., 3 * H:3 * H + M])], dim=2)
    return x + gate * linear(w, f"{p}.linear2", h)


def final_layer(w, x, vec):
    m = linear(w, "final_layer.adaLN_modulation.1", F.silu(vec))
    shift, scale = m.chunk(2, dim=1)
    y = layer_norm(x) * (1 + scale[:, None]) + shift[:, None]
    return linear(w, "final_layer.linear", y)


def mlp_embedder(w, p, x):
    return linear(w, f"{p}.out_layer", F.silu(linear(w, f"{p}.in_layer", x)))


def cond_vector(w, timesteps, y, dtype):
    return mlp_embedder(w, "time_in", timestep_embedding(timesteps, dtype)) + mlp_embedder(w, "vector_in", y)


def forward(w, c, img, img_ids, txt, txt_ids, timesteps, y):
    pe = rope(torch.cat([txt_ids, img_ids], dim=1), c.axes_dim, c.theta)
    txt_s = linear(w, "txt_in", txt)
    img_s = linear(w, "img_in", img)
    vec = cond_vector(w, timesteps, y, img.dtype)
    for i in range(c.depth):
        img_s, txt_s = double_block(w, f"double_blocks.{i}", c, img_s, txt_s, vec, pe)
    x = torch.cat([txt_s, img_s], dim=1)
    for i in range(c.depth_single):
        x = single_block(w, f"single_blocks.{i}", c, x, vec, pe)
    return final_layer(w, x[:, txt_s.shape[1]:], vec)


def pack(x):
    b, c, h, w = x.shape
    return x.reshape(b, c, h // 2, 2, w // 2, 2).permute(0, 2, 4, 1, 3, 5).reshape(b, (h // 2) * (w // 2), 4 * c)


def image_ids(h, w):
    """Position ids (1, (h/2)(w/2), 3) of a latent of h × w cells."""
    ids = torch.zeros(h // 2, w // 2, 3)
    ids[..., 1] = torch.arange(h // 2)[:, None]
    ids[..., 2] = torch.arange(w // 2)[None, :]
    return ids.reshape(1, -1, 3)
