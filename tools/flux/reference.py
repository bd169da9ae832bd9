"""Float64 PyTorch references of the flow-matching sampling services and the
16-channel autoencoder, written from their descriptions alone (no code of
the C++ implementation): latent packing, the tiled orthogonal step noise,
and the autoencoder's encoder, latent distribution and decoder.
"""
import math

import torch
import torch.nn.functional as F


# --- Latent packing ---------------------------------------------------------
def pack(x):
    """(b, c, h, w) -> (b, (h/2)(w/2), 4c): token r*(w/2)+k, feature 4ch+2dy+dx."""
    b, c, h, w = x.shape
    out = torch.empty(b, (h // 2) * (w // 2), 4 * c, dtype=x.dtype)
    for r in range(h // 2):
        for k in range(w // 2):
            for ch in range(c):
                for dy in range(2):
                    for dx in range(2):
                        out[:, r * (w // 2) + k, 4 * ch + 2 * dy + dx] = x[:, ch, 2 * r + dy, 2 * k + dx]
    return out


def unpack(x, height, width):
    b, n, f = x.shape
    gh, gw = (height + 15) // 16, (width + 15) // 16
    assert n == gh * gw and f % 4 == 0
    c = f // 4
    out = torch.empty(b, c, 2 * gh, 2 * gw, dtype=x.dtype)
    for r in range(gh):
        for k in range(gw):
            for ch in range(c):
                for dy in range(2):
                    for dx in range(2):
                        out[:, ch, 2 * r + dy, 2 * k + dx] = x[:, r * gw + k, 4 * ch + 2 * dy + dx]
    return out


# --- Step noise -------------------------------------------------------------
def step_scale(sigma_from, sigma_to, amount, step, steps):
    up = math.sqrt(abs(sigma_to ** 2 * (sigma_from ** 2 - sigma_to ** 2) / sigma_from ** 2))
    down = sigma_to ** 2 / sigma_from
    variance = amount * up * down * down
    return variance * (1.0 - step / steps) ** 2


def cossim(a, b):
    a = a - a.mean()
    b = b - b.mean()
    na, nb = a.norm(), b.norm()
    if na == 0 or nb == 0:
        return 0.0
    return float((a * b).sum() / (na * nb))


def orthogonalise(v, n):
    """n with each channel made orthogonal to the unit channel of v."""
    axis = 1 if v.dim() == 4 else 2
    out = n.clone()
    for k in range(v.shape[axis]):
        vk, nk = v.select(axis, k), n.select(axis, k)
        u = vk / vk.norm()
        out.select(axis, k).copy_(nk - (u * nk).sum() * u)
    return out


def bands(side, i):
    size = side // 8
    return i * size, (side - 7 * size) if i == 7 else size


def step_noise(draw, latent, pred, ref, sigma_from, sigma_to, amount, step, steps, divergence, height, width):
    """draw(shape) gives the next candidate. Returns the scaled noise or None."""
    if not (amount > 0) or not (sigma_to > 0):
        return None
    scale = step_scale(sigma_from, sigma_to, amount, step, steps)
    if -1 <= divergence <= 1:
        noise = draw(latent.shape)
        if divergence != 0:
            noise = orthogonalise(ref, noise)
            noise = orthogonalise(pred, noise)
            noise = orthogonalise(latent, noise)
        return noise * scale
    packed = latent.dim() == 3
    lat = unpack(latent, height, width) if packed else latent
    pr = unpack(pred, height, width) if packed else pred
    h, w = lat.shape[2], lat.shape[3]
    table, kept = {}, {}
    for c in range(8):
        for r in range(8):
            y0, th = bands(h, r)
            x0, tw = bands(w, c)
            tile = pr[:, :, y0:y0 + th, x0:x0 + tw]
            for _ in range(abs(divergence) + 1):
                cand = draw(tile.shape)
                s = cossim(tile, cand)
                slot = r * 8 + c
                if slot not in table or (divergence > 0 and s >= kept[slot]) or (divergence < 0 and s <= kept[slot]):
                    table[slot], kept[slot] = cand, s
    rows = [torch.cat([table[r * 8 + c] for c in range(8)], dim=3) for r in range(8)]
    noise = torch.cat(rows, dim=2) * scale
    return pack(noise) if packed else noise


# --- Autoencoder --------------------------------------------------------------
def act(x):
    return x * torch.sigmoid(x)


def norm(wt, name, x):
    return F.group_norm(x, 32, wt[name + ".weight"], wt[name + ".bias"], 1e-6)


def conv(wt, name, x, stride=1, pad=1):
    return F.conv2d(x, wt[name + ".weight"], wt[name + ".bias"], stride=stride, padding=pad)


def resblock(wt, name, x):
    r = conv(wt, name + ".conv1", act(norm(wt, name + ".norm1", x)))
    r = conv(wt, name + ".conv2", act(norm(wt, name + ".norm2", r)))
    s = conv(wt, name + ".nin_shortcut", x, pad=0) if name + ".nin_shortcut.weight" in wt else x
    return s + r


def attnblock(wt, name, x):
    n = norm(wt, name + ".norm", x)
    q, k, v = (conv(wt, f"{name}.{p}", n, pad=0) for p in ("q", "k", "v"))
    b, c, h, w = q.shape
    q, k, v = (t.reshape(b, c, h * w).transpose(1, 2) for t in (q, k, v))
    s = (q @ k.transpose(1, 2)) * (1.0 / math.sqrt(c))
    a = torch.softmax(s, dim=-1) @ v
    a = a.transpose(1, 2).reshape(b, c, h, w)
    return conv(wt, name + ".proj_out", a, pad=0) + x


def level_count(wt, part, what):
    i = 0
    while any(k.startswith(f"{part}.{what}.{i}.") for k in wt):
        i += 1
    return i


def block_count(wt, prefix):
    j = 0
    while f"{prefix}.block.{j}.norm1.weight" in wt:
        j += 1
    return j


def encoder(wt, x):
    t = conv(wt, "encoder.conv_in", x)
    for i in range(level_count(wt, "encoder", "down")):
        p = f"encoder.down.{i}"
        for j in range(block_count(wt, p)):
            t = resblock(wt, f"{p}.block.{j}", t)
        if p + ".downsample.conv.weight" in wt:
            t = F.pad(t, (0, 1, 0, 1))
            t = conv(wt, p + ".downsample.conv", t, stride=2, pad=0)
    t = resblock(wt, "encoder.mid.block_1", t)
    t = attnblock(wt, "encoder.mid.attn_1", t)
    t = resblock(wt, "encoder.mid.block_2", t)
    return conv(wt, "encoder.conv_out", act(norm(wt, "encoder.norm_out", t)))


def decoder(wt, z):
    t = conv(wt, "decoder.conv_in", z)
    t = resblock(wt, "decoder.mid.block_1", t)
    t = attnblock(wt, "decoder.mid.attn_1", t)
    t = resblock(wt, "decoder.mid.block_2", t)
    for i in reversed(range(level_count(wt, "decoder", "up"))):
        p = f"decoder.up.{i}"
        for j in range(block_count(wt, p)):
            t = resblock(wt, f"{p}.block.{j}", t)
        if p + ".upsample.conv.weight" in wt:
            t = F.interpolate(t, scale_factor=2.0, mode="nearest")
            t = conv(wt, p + ".upsample.conv", t)
    return conv(wt, "decoder.conv_out", act(norm(wt, "decoder.norm_out", t)))


def decode(wt, latent, shift, scale):
    return decoder(wt, latent * (1.0 / scale) + shift)
