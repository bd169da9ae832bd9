"""The Stable Diffusion XL layers written out in PyTorch, in float64, from a
dict of weights under the checkpoints' tensor names. Used by
make_fixtures.py (reference values for the tests) and bench_unet.py (the
speed peer). Functions take the weight dict `w` and a key prefix `p`.
"""
import math

import torch
import torch.nn.functional as F


def key(p, name):
    return f"{p}.{name}" if p else name


def linear(w, p, x, bias=True):
    return F.linear(x, w[key(p, "weight")], w[key(p, "bias")] if bias else None)


def conv(w, p, x, stride=1, padding=1):
    return F.conv2d(x, w[key(p, "weight")], w[key(p, "bias")], stride=stride, padding=padding)


def group_norm(w, p, x, groups, eps):
    return F.group_norm(x, groups, w[key(p, "weight")], w[key(p, "bias")], eps)


def layer_norm(w, p, x, eps=1e-5):
    scale = w.get(key(p, "weight"), w.get(key(p, "gamma")))
    shift = w.get(key(p, "bias"), w.get(key(p, "beta")))
    return F.layer_norm(x, (x.shape[-1],), scale, shift, eps)


def gelu_tanh(x):
    return 0.5 * x * (1 + torch.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)))


def half_round(t):
    return t.to(torch.float16).to(t.dtype)


# ---- ResNet block -----------------------------------------------------------
def resnet(w, p, x, temb, groups, eps, out=None, groups_out=None, scale=1.0):
    cin = x.shape[1]
    out = out or cin
    shortcut = conv(w, key(p, "conv_shortcut"), x, padding=0) if cin != out else x
    h = conv(w, key(p, "conv1"), F.silu(group_norm(w, key(p, "norm1"), x, groups, eps)))
    if temb is not None and key(p, "time_emb_proj.weight") in w:
        h = h + linear(w, key(p, "time_emb_proj"), F.silu(temb))[:, :, None, None]
    h = conv(w, key(p, "conv2"), F.silu(group_norm(w, key(p, "norm2"), h, groups_out or groups, eps)))
    return (shortcut + h) * (1.0 / scale)


# ---- UNet attention -----------------------------------------------------------
def cross_attention(w, p, x, context, heads, variant="plain", slice_size=None):
    q = F.linear(x, w[key(p, "to_q.weight")])
    c = x if context is None else context
    k = F.linear(c, w[key(p, "to_k.weight")])
    v = F.linear(c, w[key(p, "to_v.weight")])
    b, s, inner = q.shape
    d = inner // heads

    def split(t):
        return t.reshape(t.shape[0], t.shape[1], heads, d).transpose(1, 2).reshape(-1, t.shape[1], d)

    q, k, v = split(q), split(k), split(v)
    scale = 1 / math.sqrt(d)
    if variant == "flash":
        q, k, v = half_round(q), half_round(k), half_round(v)
        scale = float(torch.tensor(scale, dtype=torch.float32))
    if variant == "sliced":
        outs = []
        for i in range(0, q.shape[0], slice_size):
            qi, ki, vi = q[i:i + slice_size], k[i:i + slice_size], v[i:i + slice_size]
            outs.append(torch.softmax(qi @ (ki.transpose(1, 2) * scale), -1) @ vi)
        o = torch.cat(outs, 0)
    else:
        o = torch.softmax(q @ (k.transpose(1, 2) * scale), -1) @ v
    if variant == "flash":
        o = half_round(o)
    o = o.reshape(-1, heads, s, d).transpose(1, 2).reshape(-1, s, heads * d)
    return linear(w, key(p, "to_out.0"), o)


def geglu(w, p, x):
    a, g = linear(w, key(p, "proj"), x).chunk(2, -1)
    return a * gelu_tanh(g)


def feed_forward(w, p, x):
    return linear(w, key(p, "net.2"), geglu(w, key(p, "net.0"), x))


def basic_transformer(w, p, x, context, heads, variant):
    x = cross_attention(w, key(p, "attn1"), layer_norm(w, key(p, "norm1"), x), None, heads, variant) + x
    x = cross_attention(w, key(p, "attn2"), layer_norm(w, key(p, "norm2"), x), context, heads, variant) + x
    return feed_forward(w, key(p, "ff"), layer_norm(w, key(p, "norm3"), x)) + x


def spatial_transformer(w, p, x, context, heads, depth, groups, linear_projection, variant):
    b, c, hh, ww = x.shape
    h = group_norm(w, key(p, "norm"), x, groups, 1e-6)
    if linear_projection:
        h = linear(w, key(p, "proj_in"), h.permute(0, 2, 3, 1).reshape(b, hh * ww, c))
    else:
        h = conv(w, key(p, "proj_in"), h, padding=0)
        h = h.permute(0, 2, 3, 1).reshape(b, hh * ww, h.shape[1])
    for i in range(depth):
        h = basic_transformer(w, key(p, f"transformer_blocks.{i}"), h, context, heads, variant)
    if linear_projection:
        h = linear(w, key(p, "proj_out"), h).reshape(b, hh, ww, c).permute(0, 3, 1, 2)
    else:
        h = conv(w, key(p, "proj_out"), h.reshape(b, hh, ww, -1).permute(0, 3, 1, 2), padding=0)
    return h + x


# ---- VAE attention ---------------------------------------------------------------
def vae_attention(w, p, x, groups, eps=1e-6, heads=1):
    b, c, hh, ww = x.shape
    new = key(p, "to_q.weight") in w
    names = ["to_q", "to_k", "to_v", "to_out.0"] if new else ["query", "key", "value", "proj_attn"]

    def lin(name, t):
        weight = w[key(p, f"{name}.weight")]
        return F.linear(t, weight.reshape(c, c), w[key(p, f"{name}.bias")])

    h = group_norm(w, key(p, "group_norm"), x, groups, eps).reshape(b, c, hh * ww).transpose(1, 2)
    d = c // heads

    def split(t):
        return t.reshape(b, hh * ww, heads, d).transpose(1, 2)

    q, k, v = split(lin(names[0], h)), split(lin(names[1], h)), split(lin(names[2], h))
    s = d ** -0.25
    o = torch.softmax((q * s) @ (k.transpose(-1, -2) * s), -1) @ v
    o = o.transpose(1, 2).reshape(b, hh * ww, c)
    o = lin(names[3], o).transpose(1, 2).reshape(b, c, hh, ww)
    return o + x


# ---- resamplers ---------------------------------------------------------------------
def downsample(w, p, x, padding):
    if padding == 0:
        x = F.pad(x, (0, 1, 0, 1))
    return conv(w, key(p, "conv"), x, stride=2, padding=padding)


def upsample(w, p, x, size=None):
    size = size or (2 * x.shape[2], 2 * x.shape[3])
    # Nearest neighbour: source index floor(i * in / out).
    hi = (torch.arange(size[0]) * x.shape[2]) // size[0]
    wi = (torch.arange(size[1]) * x.shape[3]) // size[1]
    x = x[:, :, hi][:, :, :, wi]
    return conv(w, key(p, "conv"), x)


# ---- UNet -------------------------------------------------------------------------------
def timestep_encoding(t, channels, shift=0.0, cos_first=True, f32=True):
    # The frequency table is made in float32 (as the model does); with f32
    # the product with the timesteps is rounded to float32 too.
    half = channels // 2
    k = torch.arange(half, dtype=torch.float32)
    f = torch.exp(k * torch.tensor(-math.log(10000), dtype=torch.float32)
                  * torch.tensor(1.0 / (half - shift), dtype=torch.float32)).double()
    e = t[:, None] * f[None]
    if f32:
        e = (t[:, None].float() * f[None].float()).double()
    parts = [torch.cos(e), torch.sin(e)] if cos_first else [torch.sin(e), torch.cos(e)]
    out = torch.cat(parts, -1)
    if channels % 2:
        out = F.pad(out, (0, 1))
    return out


def mlp(w, p, x):
    return linear(w, key(p, "linear_2"), F.silu(linear(w, key(p, "linear_1"), x)))


def unet(w, cfg, latents, timestep, text, variant="flash", added=None):
    levels = cfg["levels"]
    n = len(levels)
    lpb = cfg["layers_per_block"]
    b, _, hh, ww = latents.shape
    ups = n - 1
    explicit = ((hh | ww) & ((1 << ups) - 1)) != 0
    c0 = levels[0][0]
    steps = torch.full((b,), float(timestep), dtype=latents.dtype)
    emb = mlp(w, "time_embedding", timestep_encoding(steps, c0).to(latents.dtype))
    if added is not None:
        text_embeds, time_ids = added
        te = timestep_encoding(time_ids.flatten(), cfg["addition_time_dim"]).reshape(b, -1).to(latents.dtype)
        emb = emb + mlp(w, "add_embedding", torch.cat([text_embeds, te], -1))
    x = conv(w, "conv_in", latents)
    skips = [x]
    for i, (out, depth, heads) in enumerate(levels):
        p = f"down_blocks.{i}"
        for j in range(lpb):
            x = resnet(w, f"{p}.resnets.{j}", x, emb, 32, 1e-5, out=out)
            if depth:
                x = spatial_transformer(w, f"{p}.attentions.{j}", x, text, heads, depth, 32, True, variant)
            skips.append(x)
        if i < n - 1:
            x = downsample(w, f"{p}.downsamplers.0", x, 1)
            skips.append(x)
    cl, depth_l, heads_l = levels[-1]
    x = resnet(w, "mid_block.resnets.0", x, emb, 32, 1e-5)
    x = spatial_transformer(w, "mid_block.attentions.0", x, text, heads_l, depth_l or 1, 32, True, variant)
    x = resnet(w, "mid_block.resnets.1", x, emb, 32, 1e-5)
    size = None
    for i in range(n):
        out, depth, heads = levels[n - 1 - i]
        p = f"up_blocks.{i}"
        m = lpb + 1
        taken = skips[-m:]
        del skips[-m:]
        if explicit and i < ups:
            size = (skips[-1].shape[2], skips[-1].shape[3])
        for j in range(m):
            x = torch.cat([x, taken[m - 1 - j]], 1)
            x = resnet(w, f"{p}.resnets.{j}", x, emb, 32, 1e-5, out=out)
            if depth:
                x = spatial_transformer(w, f"{p}.attentions.{j}", x, text, heads, depth, 32, True, variant)
        if i < n - 1:
            x = upsample(w, f"{p}.upsamplers.0", x, size)
    x = F.silu(group_norm(w, "conv_norm_out", x, 32, 1e-5))
    return conv(w, "conv_out", x)


# ---- VAE ------------------------------------------------------------------------------------
def vae_mid(w, p, x, groups):
    x = resnet(w, f"{p}.resnets.0", x, None, groups, 1e-6)
    x = vae_attention(w, f"{p}.attentions.0", x, groups)
    return resnet(w, f"{p}.resnets.1", x, None, groups, 1e-6)


def vae_encode(w, cfg, image):
    ch, lpb, g = cfg["block_out_channels"], cfg["layers_per_block"], cfg["groups"]
    x = conv(w, "encoder.conv_in", image)
    for i, out in enumerate(ch):
        for j in range(lpb):
            x = resnet(w, f"encoder.down_blocks.{i}.resnets.{j}", x, None, g, 1e-6, out=out)
        if i < len(ch) - 1:
            x = downsample(w, f"encoder.down_blocks.{i}.downsamplers.0", x, 0)
    x = vae_mid(w, "encoder.mid_block", x, g)
    x = conv(w, "encoder.conv_out", F.silu(group_norm(w, "encoder.conv_norm_out", x, g, 1e-6)))
    x = conv(w, "quant_conv", x, padding=0)
    mean, logvar = x.chunk(2, 1)
    return mean, torch.exp(0.5 * logvar)


def vae_decode(w, cfg, z):
    ch, lpb, g = list(reversed(cfg["block_out_channels"])), cfg["layers_per_block"], cfg["groups"]
    z = conv(w, "post_quant_conv", z, padding=0)
    x = conv(w, "decoder.conv_in", z)
    x = vae_mid(w, "decoder.mid_block", x, g)
    for i, out in enumerate(ch):
        for j in range(lpb + 1):
            x = resnet(w, f"decoder.up_blocks.{i}.resnets.{j}", x, None, g, 1e-6, out=out)
        if i < len(ch) - 1:
            x = upsample(w, f"decoder.up_blocks.{i}.upsamplers.0", x)
    return conv(w, "decoder.conv_out", F.silu(group_norm(w, "decoder.conv_norm_out", x, g, 1e-6)))


# ---- CLIP -------------------------------------------------------------------------------------
def clip_activation(name, x):
    if name == "quick_gelu":
        return x * torch.sigmoid(1.702 * x)
    return gelu_tanh(x)


def clip_layer(w, p, x, mask, heads, activation):
    b, s, e = x.shape
    d = e // heads
    h = layer_norm(w, f"{p}.layer_norm1", x)

    def split(t):
        return t.reshape(b, s, heads, d).transpose(1, 2).reshape(b * heads, s, d)

    q = split(linear(w, f"{p}.self_attn.q_proj", h) * d ** -0.5)
    k = split(linear(w, f"{p}.self_attn.k_proj", h))
    v = split(linear(w, f"{p}.self_attn.v_proj", h))
    att = (q @ k.transpose(1, 2)).reshape(b, heads, s, s) + mask[:, None]
    o = torch.softmax(att.reshape(b * heads, s, s), -1) @ v
    o = o.reshape(b, heads, s, d).transpose(1, 2).reshape(b, s, e)
    x1 = linear(w, f"{p}.self_attn.out_proj", o) + x
    y = linear(w, f"{p}.mlp.fc2", clip_activation(activation, linear(w, f"{p}.mlp.fc1", layer_norm(w, f"{p}.layer_norm2", x1))))
    return y + x1


def causal_mask(b, s, after):
    r = torch.arange(s)[:, None]
    c = torch.arange(s)[None]
    m = torch.where((c > r) | (c > after), torch.tensor(torch.finfo(torch.float32).min, dtype=torch.float64),
                    torch.tensor(0.0, dtype=torch.float64))
    return m[None].expand(b, s, s)


def clip(w, cfg, ids, after=2 ** 64 - 1, layers_from_end=0):
    b, s = ids.shape
    x = w["text_model.embeddings.token_embedding.weight"][ids] + \
        w["text_model.embeddings.position_embedding.weight"][torch.arange(s)][None]
    mask = causal_mask(b, s, min(after, s))
    chosen = None
    n = cfg["layers"]
    for i in range(n):
        x = clip_layer(w, f"text_model.encoder.layers.{i}", x, mask, cfg["heads"], cfg["activation"])
        if layers_from_end and i + layers_from_end == n:
            chosen = x
    final = layer_norm(w, "text_model.final_layer_norm", x)
    pooled = final[torch.arange(b), ids.argmax(-1)]
    if "text_projection.weight" in w:
        pooled = pooled @ w["text_projection.weight"].T
    return (final if chosen is None else chosen), pooled


# ---- prompt conditioning ----------------------------------------------------------------------
def padded(ids, pad_id, length):
    return torch.tensor([ids + [pad_id] * (length - len(ids))], dtype=torch.int64)


def encoder_conditioning(w, cfg, prompt_ids, negative_ids, pad_id, guidance, length=77):
    """One text encoder over a tokenised prompt, cut into chunks of `length`
    ids (each padded with pad_id). With guidance, every chunk's states follow
    the negative prompt's, which are divided by the number of chunks.
    Returns the final-normed states, the penultimate layer's states (no norm)
    and the pooled output of the first chunk, each with the unconditional
    row first under guidance."""
    chunks = [prompt_ids[i:i + length] for i in range(0, len(prompt_ids), length)]
    k = len(chunks)
    finals, penultimates, pooled = [], [], None
    for n, chunk in enumerate(chunks):
        ids = padded(chunk, pad_id, length)
        final, pool = clip(w, cfg, ids)
        penultimate = clip(w, cfg, ids, layers_from_end=2)[0]
        if guidance:
            neg = padded(negative_ids, pad_id, length)
            neg_final, neg_pool = clip(w, cfg, neg)
            neg_penultimate = clip(w, cfg, neg, layers_from_end=2)[0]
            final = torch.cat([neg_final / k, final])
            penultimate = torch.cat([neg_penultimate / k, penultimate])
            pool = torch.cat([neg_pool, pool])
        finals.append(final)
        penultimates.append(penultimate)
        if n == 0:
            pooled = pool
    return torch.cat(finals, 1), torch.cat(penultimates, 1), pooled


def unet_conditioning(encoded, added, height, width):
    """The UNet's context and added conditioning from each encoder's
    (final, penultimate, pooled), first encoder first. Published XL
    checkpoints (added=True) take the penultimate states of both encoders,
    and the second encoder's pooled projection with the six size numbers:
    original (height, width), crop (top, left) = (0, 0), target (height,
    width). Without added conditioning the final states are the context."""
    if not added:
        return torch.cat([e[0] for e in encoded], -1), None
    context = torch.cat([e[1] for e in encoded], -1)
    rows = context.shape[0]
    time_ids = torch.tensor([[height, width, 0, 0, height, width]] * rows, dtype=torch.float64)
    return context, (encoded[-1][2], time_ids)
