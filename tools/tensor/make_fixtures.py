#!/usr/bin/python3
"""Writes the reference fixtures of the tensor library's tests.

Inputs and expected outputs are computed with PyTorch (CPU) and stored as
small safetensors files in platform/tensor/tests/data/; blocks of the
quantised types are dequantised with numpy from the GGML block layouts. The
tests read the files with the library's own reader, so CI never needs
PyTorch.

    /usr/bin/python3 tools/tensor/make_fixtures.py   (Debian's python3-torch)
"""
import json
import math
import os
import struct

import numpy as np
import torch
import torch.nn.functional as F

torch.manual_seed(1234)
out_dir = os.path.join(os.path.dirname(__file__), "..", "..", "platform", "tensor", "tests", "data")

NAMES = {torch.float32: "F32", torch.float16: "F16", torch.bfloat16: "BF16", torch.float64: "F64",
         torch.int64: "I64", torch.uint8: "U8"}


def save(path, tensors):
    header, blobs, offset = {}, [], 0
    for name, t in tensors.items():
        t = t.contiguous()
        raw = t.view(torch.int16).numpy().tobytes() if t.dtype == torch.bfloat16 else t.numpy().tobytes()
        header[name] = {"dtype": NAMES[t.dtype], "shape": list(t.shape),
                        "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + b"".join(blobs))
    print(path, os.path.getsize(path), "bytes")


def randn(*shape):
    return torch.randn(*shape, dtype=torch.float32)


# ---- element-wise, reductions, conversions -----------------------------------
t = {}
x = torch.linspace(-6, 6, 97)
t["unary.x"] = x
unary = {
    "neg": lambda v: -v, "abs": torch.abs, "sqr": lambda v: v * v, "sqrt": lambda v: torch.sqrt(v.abs()),
    "recip": lambda v: 1 / (v + 0.05), "exp": torch.exp, "log": lambda v: torch.log(v.abs() + 0.1),
    "sin": torch.sin, "cos": torch.cos, "tanh": torch.tanh, "sigmoid": torch.sigmoid, "silu": F.silu,
    "gelu_erf": F.gelu, "gelu_tanh": lambda v: F.gelu(v, approximate="tanh"),
    "quick_gelu": lambda v: v * torch.sigmoid(1.702 * v), "relu": F.relu,
}
for name, fn in unary.items():
    t[f"unary.{name}.f32"] = fn(x)
    for dt, tag in ((torch.float16, "f16"), (torch.bfloat16, "bf16")):
        # Half types are computed in f32 and rounded once.
        t[f"unary.{name}.{tag}"] = fn(x.to(dt).float()).to(dt)

a, b = randn(2, 3, 4), randn(3, 1)
b = b + torch.sign(b) * 0.5  # keep divisors away from 0
t["binary.a"], t["binary.b"] = a, b
for name, fn in {"add": torch.add, "sub": torch.sub, "mul": torch.mul, "div": torch.div,
                 "maximum": torch.maximum, "minimum": torch.minimum}.items():
    t[f"binary.{name}"] = fn(a, b)
    t[f"binary.{name}.bf16"] = fn(a.bfloat16(), b.bfloat16())
t["binary.a.f64"], t["binary.b.f64"] = a.double(), b.double()
t["binary.div.f64"] = a.double() / b.double()

r = randn(3, 4, 5)
t["reduce.x"] = r
for d in range(3):
    t[f"reduce.sum.{d}"] = r.sum(d)
    t[f"reduce.mean.{d}"] = r.mean(d)
    t[f"reduce.max.{d}"] = r.max(d).values
    t[f"reduce.min.{d}"] = r.min(d).values
    t[f"reduce.argmax.{d}"] = r.argmax(d)
t["reduce.sum_all"] = r.sum()
t["reduce.softmax"] = torch.softmax(r, -1)
t["reduce.log_softmax"] = torch.log_softmax(r, -1)
t["reduce.softmax.bf16"] = torch.softmax(r.bfloat16().float(), -1).bfloat16()

c = torch.tensor([0.0, 0.5, 1.5, 2.5, -2.5, 1e-8, 65504.0, 65520.0, 3.14159265, -1.0 / 3.0, 1e30, 200.7])
t["convert.x"] = c
t["convert.f16"] = c.half()
t["convert.bf16"] = c.bfloat16()
t["convert.f64"] = c.double()
t["convert.i64"] = torch.tensor([0.0, 0.5, 1.5, 2.5, -2.5, -7.9, 1e9, 200.7]).long()
t["convert.i64.x"] = torch.tensor([0.0, 0.5, 1.5, 2.5, -2.5, -7.9, 1e9, 200.7])
t["convert.u8.x"] = torch.tensor([0.0, 0.5, 1.9, 254.9, 255.0, 17.0])
t["convert.u8"] = t["convert.u8.x"].to(torch.uint8)

s = torch.arange(24, dtype=torch.float32).reshape(2, 3, 4)
t["shape.x"] = s
t["shape.permute"] = s.permute(2, 0, 1).contiguous()
t["shape.transpose"] = s.transpose(0, 2).contiguous()
t["shape.narrow"] = s.narrow(2, 1, 2).contiguous()
t["shape.cat"] = torch.cat([s, s * 2], 1)
t["shape.stack"] = torch.stack([s, -s], 2)
t["shape.repeat"] = s.repeat(2, 1, 1, 3)
t["shape.pad"] = F.pad(s, (1, 2), value=-1.0)
t["shape.index"] = s.index_select(2, torch.tensor([3, 0, 3]))
t["shape.chunk1"] = s.chunk(2, 2)[1].contiguous()
img = randn(1, 2, 3, 4)
t["shape.img"] = img
t["shape.upsample2"] = F.interpolate(img, scale_factor=2, mode="nearest")
t["shape.upsample57"] = F.interpolate(img, size=(5, 7), mode="nearest")
save(os.path.join(out_dir, "reference_basic.safetensors"), t)

# ---- linear algebra and neural-network operations -------------------------------
t = {}
ma, mb = randn(2, 1, 4, 6), randn(3, 6, 5)
t["matmul.a"], t["matmul.b"] = ma, mb
t["matmul.out"] = ma @ mb
t["matmul.out.f16"] = (ma.half().float() @ mb.half().float()).half()
lx, lw, lb = randn(2, 3, 8), randn(5, 8), randn(5)
t["linear.x"], t["linear.w"], t["linear.b"] = lx, lw, lb
t["linear.out"] = F.linear(lx, lw, lb)

cx = randn(2, 4, 9, 8)
t["conv.x"] = cx
convs = {"3x3s1": (3, 1, 1), "3x3s2": (3, 2, 1), "1x1": (1, 1, 0), "patch2": (2, 2, 0)}
for name, (k, stride, pad) in convs.items():
    w, bias = randn(6, 4, k, k) * 0.3, randn(6)
    t[f"conv.{name}.w"], t[f"conv.{name}.b"] = w, bias
    t[f"conv.{name}.out"] = F.conv2d(cx, w, bias, stride=stride, padding=pad)
t["conv.3x3s1.out.bf16"] = F.conv2d(cx.bfloat16().float(), t["conv.3x3s1.w"].bfloat16().float(),
                                   t["conv.3x3s1.b"].bfloat16().float(), padding=1).bfloat16()

gx, gw, gb = randn(2, 8, 3, 5) * 3 + 1, randn(8), randn(8)
t["norm.gx"], t["norm.gw"], t["norm.gb"] = gx, gw, gb
t["norm.group"] = F.group_norm(gx, 4, gw, gb, eps=1e-5)
lnx, lnw, lnb = randn(3, 16) * 2 + 0.5, randn(16), randn(16)
t["norm.lx"], t["norm.lw"], t["norm.lb"] = lnx, lnw, lnb
t["norm.layer"] = F.layer_norm(lnx, (16,), lnw, lnb, eps=1e-6)
t["norm.layer_noaffine"] = F.layer_norm(lnx, (16,), eps=1e-6)
t["norm.rms"] = lnx * torch.rsqrt(lnx.pow(2).mean(-1, keepdim=True) + 1e-6) * lnw
t["norm.group.f16"] = F.group_norm(gx.half().float(), 4, gw.half().float(), gb.half().float(), eps=1e-5).half()

table = randn(10, 6)
ids = torch.tensor([[3, 0], [9, 3]])
t["embed.table"], t["embed.ids"] = table, ids
t["embed.out"] = F.embedding(ids, table)

rx = randn(1, 2, 5, 8)
pos = torch.arange(5, dtype=torch.float32)[:, None]
freq = 1.0 / (10000 ** (torch.arange(0, 8, 2, dtype=torch.float32) / 8))
ang = pos * freq
cos, sin = ang.cos(), ang.sin()
t["rope.x"], t["rope.cos"], t["rope.sin"] = rx, cos, sin
x0, x1 = rx[..., 0::2], rx[..., 1::2]
t["rope.interleaved"] = torch.stack([x0 * cos - x1 * sin, x0 * sin + x1 * cos], -1).flatten(-2)
h0, h1 = rx[..., :4], rx[..., 4:]
t["rope.halves"] = torch.cat([h0 * cos - h1 * sin, h0 * sin + h1 * cos], -1)


def attention(q, k, v, causal=False):
    rep = q.shape[1] // k.shape[1]
    k, v = k.repeat_interleave(rep, 1), v.repeat_interleave(rep, 1)
    w = q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1])
    if causal:
        lq, lk = q.shape[2], k.shape[2]
        mask = torch.ones(lq, lk, dtype=torch.bool).tril(lk - lq)
        w = w.masked_fill(~mask, float("-inf"))
    return torch.softmax(w, -1) @ v


save(os.path.join(out_dir, "reference_nn.safetensors"), t)

# Long enough for several query and key tiles of the fused kernel.
t = {}
q, k, v = randn(1, 2, 70, 8), randn(1, 1, 140, 8), randn(1, 1, 140, 8)
t["attn.q"], t["attn.k"], t["attn.v"] = q, k, v
t["attn.out"] = attention(q, k, v)
t["attn.causal"] = attention(q, k, v, causal=True)
save(os.path.join(out_dir, "reference_attention.safetensors"), t)

# ---- quantised block types ---------------------------------------------------------
# Blocks of random bytes (every bit of the packed fields exercised) with sane
# scales, dequantised here with numpy straight from the GGML block layouts,
# and linear layers computed by PyTorch from those dequantised weights.

rng = np.random.default_rng(4321)
Q_ROWS, Q_COLS, Q_BATCH = 4, 256, 32
# type: (values per block, bytes per block)
Q_TYPES = {"q4_0": (32, 18), "q4_1": (32, 20), "q5_0": (32, 22), "q5_1": (32, 24),
           "q8_0": (32, 34), "q8_1": (32, 36), "q2_k": (256, 84), "q3_k": (256, 110),
           "q4_k": (256, 144), "q5_k": (256, 176), "q6_k": (256, 210), "q8_k": (256, 292)}


def f16_bytes(values):
    return np.asarray(values, dtype="<f2").view(np.uint8).reshape(-1, 2)


def f16_at(blocks, off):
    return blocks[:, off:off + 2].copy().view("<f2")[:, 0].astype(np.float64)


def make_blocks(name, count):
    """Random bytes with the f16 (or f32) scale fields replaced by values of a
    sensible size; the first block's scale is an f16 subnormal."""
    qk, size = Q_TYPES[name]
    b = rng.integers(0, 256, size=(count, size), dtype=np.uint8)

    def scales(signed):
        v = rng.uniform(0.002, 0.05, count) * (rng.choice([-1, 1], count) if signed else 1)
        v[0] = 2.0 ** -20 * 3  # subnormal in f16
        return f16_bytes(v)
    if name in ("q4_0", "q5_0", "q8_0"):
        b[:, 0:2] = scales(True)
    elif name in ("q4_1", "q5_1"):
        b[:, 0:2] = scales(True)
        b[:, 2:4] = f16_bytes(rng.uniform(-1, 1, count))
    elif name == "q8_1":
        b[:, 0:2] = scales(True)
        d = f16_at(b, 0)
        s = b[:, 4:36].view(np.int8).astype(np.int64).sum(1)
        b[:, 2:4] = f16_bytes(d * s)
    elif name in ("q4_k", "q5_k"):
        b[:, 0:2] = scales(False)
        b[:, 2:4] = scales(False)
    elif name == "q2_k":
        b[:, 80:82] = scales(False)
        b[:, 82:84] = scales(False)
    elif name == "q3_k":
        b[:, 108:110] = scales(True)
    elif name == "q6_k":
        b[:, 208:210] = scales(True)
    elif name == "q8_k":
        b[:, 0:4] = np.asarray(rng.uniform(0.002, 0.05, count), dtype="<f4").view(np.uint8).reshape(-1, 4)
        sums = b[:, 4:260].view(np.int8).astype(np.int16).reshape(count, 16, 16).sum(2)
        b[:, 260:292] = sums.astype("<i2").view(np.uint8).reshape(count, 32)
    return b


def lo(v):
    return (v & 0xF).astype(np.int64)


def hi(v):
    return (v >> 4).astype(np.int64)


def dequantize(name, b):
    """(blocks, bytes) uint8 -> (blocks, values) float64, exact."""
    n = b.shape[0]
    if name == "q4_0":
        d, qs = f16_at(b, 0), b[:, 2:18]
        q = np.concatenate([lo(qs), hi(qs)], 1) - 8
        return q * d[:, None]
    if name == "q4_1":
        d, m, qs = f16_at(b, 0), f16_at(b, 2), b[:, 4:20]
        q = np.concatenate([lo(qs), hi(qs)], 1)
        return q * d[:, None] + m[:, None]
    if name in ("q5_0", "q5_1"):
        off = 0 if name == "q5_0" else 2
        d = f16_at(b, 0)
        qh = b[:, off + 2:off + 6].copy().view("<u4")[:, 0].astype(np.int64)
        qs = b[:, off + 6:off + 22]
        high = (qh[:, None] >> np.arange(32)) & 1
        q = np.concatenate([lo(qs), hi(qs)], 1) | (high << 4)
        if name == "q5_0":
            return (q - 16) * d[:, None]
        return q * d[:, None] + f16_at(b, 2)[:, None]
    if name in ("q8_0", "q8_1"):
        off = 2 if name == "q8_0" else 4
        return b[:, off:off + 32].view(np.int8).astype(np.int64) * f16_at(b, 0)[:, None]
    if name == "q8_k":
        d = b[:, 0:4].copy().view("<f4")[:, 0].astype(np.float64)
        return b[:, 4:260].view(np.int8).astype(np.int64) * d[:, None]
    if name == "q2_k":
        sc, qs, d, dmin = b[:, 0:16], b[:, 16:80], f16_at(b, 80), f16_at(b, 82)
        out = np.zeros((n, 256))
        # Value 128·h + 32·j + l: 2 bits of qs[32·h + l] at bit 2·j; its
        # sub-block of 16 is 8·h + 2·j + l // 16.
        for h in range(2):
            for j in range(4):
                for l in range(32):
                    s = sc[:, 8 * h + 2 * j + l // 16]
                    q = (qs[:, 32 * h + l].astype(np.int64) >> (2 * j)) & 3
                    out[:, 128 * h + 32 * j + l] = d * lo(s) * q - dmin * hi(s)
        return out
    if name == "q3_k":
        hmask, qs, packed, d = b[:, 0:32], b[:, 32:96], b[:, 96:108], f16_at(b, 108)
        # 16 six-bit scales offset by 32: low 4 bits from bytes 0..7 (low
        # nibble for scales 0..7, high nibble for 8..15), top 2 bits from
        # bytes 8..11 (byte 8 + i % 4, bits 2·(i // 4)).
        sc = np.zeros((n, 16), dtype=np.int64)
        for i in range(16):
            low = lo(packed[:, i]) if i < 8 else hi(packed[:, i - 8])
            top = (packed[:, 8 + i % 4].astype(np.int64) >> (2 * (i // 4))) & 3
            sc[:, i] = (low | top << 4) - 32
        out = np.zeros((n, 256))
        for h in range(2):
            for j in range(4):
                for l in range(32):
                    q = (qs[:, 32 * h + l].astype(np.int64) >> (2 * j)) & 3
                    q = q - np.where(hmask[:, l] & (1 << (4 * h + j)), 0, 4)
                    out[:, 128 * h + 32 * j + l] = d * sc[:, 8 * h + 2 * j + l // 16] * q
        return out
    if name in ("q4_k", "q5_k"):
        d, dmin, packed = f16_at(b, 0), f16_at(b, 2), b[:, 4:16].astype(np.int64)
        # Eight six-bit scales and mins: sub-blocks 0..3 in the low 6 bits of
        # bytes 0..3 (scales) and 4..7 (mins); 4..7 as the nibbles of bytes
        # 8..11 with their top 2 bits in the high bits of bytes 0..7.
        scale = np.zeros((n, 8), dtype=np.int64)
        mins = np.zeros((n, 8), dtype=np.int64)
        for j in range(8):
            if j < 4:
                scale[:, j], mins[:, j] = packed[:, j] & 63, packed[:, j + 4] & 63
            else:
                scale[:, j] = (packed[:, j + 4] & 15) | (packed[:, j - 4] >> 6) << 4
                mins[:, j] = (packed[:, j + 4] >> 4) | (packed[:, j] >> 6) << 4
        qs = b[:, 16:144] if name == "q4_k" else b[:, 48:176]
        out = np.zeros((n, 256))
        for c in range(4):
            for half, nib in ((0, lo), (1, hi)):
                q = nib(qs[:, 32 * c:32 * c + 32])
                if name == "q5_k":
                    q = q | ((b[:, 16:48].astype(np.int64) >> (2 * c + half)) & 1) << 4
                sub = 2 * c + half
                out[:, 64 * c + 32 * half:64 * c + 32 * half + 32] = (
                    d[:, None] * scale[:, sub:sub + 1] * q - dmin[:, None] * mins[:, sub:sub + 1])
        return out
    if name == "q6_k":
        ql, qh, sc, d = b[:, 0:128], b[:, 128:192], b[:, 192:208].view(np.int8), f16_at(b, 208)
        out = np.zeros((n, 256))
        # Per half of 128: value 32·i + l takes a nibble of ql (bytes l or
        # l + 32, low nibble for i < 2) and 2 bits of qh[l] at bit 2·i.
        for h in range(2):
            for i in range(4):
                for l in range(32):
                    byte = ql[:, 64 * h + l + 32 * (i % 2)]
                    q = (lo(byte) if i < 2 else hi(byte)) | ((qh[:, 32 * h + l].astype(np.int64) >> (2 * i)) & 3) << 4
                    s = sc[:, 8 * h + 2 * i + l // 16].astype(np.int64)
                    out[:, 128 * h + 32 * i + l] = d * s * (q - 32)
        return out
    raise ValueError(name)


t = {}
qx = randn(Q_BATCH, Q_COLS)
qb = randn(Q_ROWS)
t["quant.x"], t["quant.bias"] = qx, qb
for name, (qk, size) in Q_TYPES.items():
    blocks = make_blocks(name, Q_ROWS * Q_COLS // qk)
    w = dequantize(name, blocks).reshape(Q_ROWS, Q_COLS)
    t[f"quant.{name}.blocks"] = torch.from_numpy(blocks.reshape(-1).copy())
    t[f"quant.{name}.values"] = torch.from_numpy(w.astype(np.float32))
    t[f"quant.{name}.linear"] = F.linear(qx.double(), torch.from_numpy(w), qb.double()).float()
save(os.path.join(out_dir, "reference_quant.safetensors"), t)
