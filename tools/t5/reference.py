"""The T5 v1.1 encoder written out in PyTorch from the published design,
in float64, over a dict of weights under the checkpoints' tensor names.

Pre-norm residual blocks; the norm only rescales by the root mean square;
attention logits are not scaled and get a learned bias per (distance bucket,
head) from block 0, shared by all blocks; the feed-forward is
wo(gelu_tanh(wi_0 x) * wi_1 x); a final norm after the last block.
"""
import math

import torch


def relative_bucket(relative_position, num_buckets, max_distance):
    """Bidirectional buckets, computed in float32 as the models were trained."""
    half = num_buckets // 2
    buckets = (relative_position > 0).to(torch.long) * half
    distance = relative_position.abs()
    max_exact = half // 2
    small = distance < max_exact
    large = max_exact + (
        torch.log(distance.float() / max_exact) / math.log(max_distance / max_exact) * (half - max_exact)
    ).to(torch.long)
    large = torch.minimum(large, torch.full_like(large, half - 1))
    return buckets + torch.where(small, distance, large)


def rms_norm(x, weight, eps):
    return weight * (x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps))


def gelu_tanh(x):
    return 0.5 * x * (1 + torch.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)))


def position_bias(w, cfg, n):
    pos = torch.arange(n)
    rel = pos[None, :] - pos[:, None]  # key minus query
    b = relative_bucket(rel, cfg["relative_attention_num_buckets"], cfg["relative_attention_max_distance"])
    table = w["encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight"]
    return table[b].permute(2, 0, 1)[None]  # (1, heads, n, n)


def encoder(w, cfg, ids):
    eps = cfg["layer_norm_epsilon"]
    heads, d_kv = cfg["num_heads"], cfg["d_kv"]
    table = w.get("shared.weight", w.get("encoder.embed_tokens.weight"))
    x = table[ids]
    b, n, _ = x.shape
    bias = position_bias(w, cfg, n)
    for i in range(cfg["num_layers"]):
        p = f"encoder.block.{i}.layer"
        h = rms_norm(x, w[f"{p}.0.layer_norm.weight"], eps)

        def proj(name):
            y = h @ w[f"{p}.0.SelfAttention.{name}.weight"].T
            return y.view(b, n, heads, d_kv).transpose(1, 2)

        q, k, v = proj("q"), proj("k"), proj("v")
        scores = q @ k.transpose(-1, -2) + bias
        attn = torch.softmax(scores, dim=-1) @ v
        attn = attn.transpose(1, 2).reshape(b, n, heads * d_kv)
        x = x + attn @ w[f"{p}.0.SelfAttention.o.weight"].T
        h = rms_norm(x, w[f"{p}.1.layer_norm.weight"], eps)
        d = f"{p}.1.DenseReluDense"
        gated = gelu_tanh(h @ w[f"{d}.wi_0.weight"].T) * (h @ w[f"{d}.wi_1.weight"].T)
        x = x + gated @ w[f"{d}.wo.weight"].T
    return rms_norm(x, w["encoder.final_layer_norm.weight"], eps)
