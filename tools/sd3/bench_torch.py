#!/usr/bin/python3
"""PyTorch's side of the SD3 benchmarks (bench/sd3.cc runs it), in float32,
tuned as tools/model/torch_bench.py says:
- one SD3.5 Large joint layer as reference.py writes it;
- the three text encoders on a render's two prompts (each one 77-token
  chunk for CLIP-L and for OpenCLIP bigG with its projection, and 256
  tokens for T5-XXL with T5_LAYERS of its 24 layers), each prompt on its
  own as the render encodes them: CLIP as tools/sdxl/reference.py writes it
  (bigG with the exact GELU), T5 as tools/t5/reference.py does.

    /usr/bin/python3 tools/sd3/bench_torch.py layer IMAGE_TOKENS THREADS [REPEATS]
    /usr/bin/python3 tools/sd3/bench_torch.py text_encoders T5_LAYERS THREADS [REPEATS]
    /usr/bin/python3 tools/sd3/bench_torch.py clip_encoders 0 THREADS [REPEATS]

clip_encoders runs the two CLIP encoders of text_encoders alone.

Prints one JSON object: seconds per call (the fastest and the median of
REPEATS timed calls after one warm-up call), peak resident kilobytes of
the process, and how PyTorch ran.
"""
import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "model"))
import torch_bench  # noqa: E402


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def clip_weights(torch, width, layers, inner, projection):
    def rnd(*shape):
        return torch.randn(shape) / (shape[-1] ** 0.5 if len(shape) > 1 else 10.0)

    w = {"text_model.embeddings.token_embedding.weight": rnd(49408, width),
         "text_model.embeddings.position_embedding.weight": rnd(77, width),
         "text_model.final_layer_norm.weight": torch.ones(width), "text_model.final_layer_norm.bias": rnd(width)}
    for i in range(layers):
        p = f"text_model.encoder.layers.{i}"
        for n in ("layer_norm1", "layer_norm2"):
            w[f"{p}.{n}.weight"], w[f"{p}.{n}.bias"] = torch.ones(width), rnd(width)
        for n in ("q_proj", "k_proj", "v_proj", "out_proj"):
            w[f"{p}.self_attn.{n}.weight"], w[f"{p}.self_attn.{n}.bias"] = rnd(width, width), rnd(width)
        w[f"{p}.mlp.fc1.weight"], w[f"{p}.mlp.fc1.bias"] = rnd(inner, width), rnd(inner)
        w[f"{p}.mlp.fc2.weight"], w[f"{p}.mlp.fc2.bias"] = rnd(width, inner), rnd(width)
    if projection:
        w["text_projection.weight"] = rnd(width, width)
    return w


def t5_weights(torch, cfg):
    d, inner, ff = cfg["d_model"], cfg["num_heads"] * cfg["d_kv"], cfg["d_ff"]

    def rnd(*shape):
        return torch.randn(shape) / (shape[-1] ** 0.5)

    w = {"shared.weight": rnd(cfg["vocab_size"], d), "encoder.final_layer_norm.weight": torch.ones(d),
         "encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight":
             rnd(cfg["relative_attention_num_buckets"], cfg["num_heads"])}
    for i in range(cfg["num_layers"]):
        p = f"encoder.block.{i}.layer"
        w[f"{p}.0.layer_norm.weight"], w[f"{p}.1.layer_norm.weight"] = torch.ones(d), torch.ones(d)
        for n in ("q", "k", "v"):
            w[f"{p}.0.SelfAttention.{n}.weight"] = rnd(inner, d)
        w[f"{p}.0.SelfAttention.o.weight"] = rnd(d, inner)
        w[f"{p}.1.DenseReluDense.wi_0.weight"] = rnd(ff, d)
        w[f"{p}.1.DenseReluDense.wi_1.weight"] = rnd(ff, d)
        w[f"{p}.1.DenseReluDense.wo.weight"] = rnd(d, ff)
    return w


def text_encoders(torch, t5_layers, repeats, with_t5=True):
    import torch.nn.functional as F
    sdxl = load("sdxl_reference", os.path.join(HERE, "..", "sdxl", "reference.py"))
    t5 = load("t5_reference", os.path.join(HERE, "..", "t5", "reference.py"))

    def clip(w, heads, activation, ids):
        """The states of the layer before the last and the pooled output."""
        b, s = ids.shape
        x = w["text_model.embeddings.token_embedding.weight"][ids] + \
            w["text_model.embeddings.position_embedding.weight"][:s][None]
        mask = torch.full((s, s), torch.finfo(torch.float32).min).triu(1)
        layers = sum(1 for k in w if k.endswith(".layer_norm1.weight"))
        for i in range(layers):
            p = f"text_model.encoder.layers.{i}"
            e = x.shape[-1]
            d = e // heads
            h = sdxl.layer_norm(w, f"{p}.layer_norm1", x)

            def split(t):
                return t.reshape(b, s, heads, d).transpose(1, 2).reshape(b * heads, s, d)

            q = split(sdxl.linear(w, f"{p}.self_attn.q_proj", h) * d ** -0.5)
            k = split(sdxl.linear(w, f"{p}.self_attn.k_proj", h))
            v = split(sdxl.linear(w, f"{p}.self_attn.v_proj", h))
            o = torch.softmax(torch.baddbmm(mask, q, k.transpose(1, 2)), -1) @ v
            o = o.reshape(b, heads, s, d).transpose(1, 2).reshape(b, s, e)
            x = sdxl.linear(w, f"{p}.self_attn.out_proj", o) + x
            h = sdxl.linear(w, f"{p}.mlp.fc1", sdxl.layer_norm(w, f"{p}.layer_norm2", x))
            h = h * torch.sigmoid(1.702 * h) if activation == "quick_gelu" else F.gelu(h)
            x = sdxl.linear(w, f"{p}.mlp.fc2", h) + x
            if i == layers - 2:
                penultimate = x
        final = sdxl.layer_norm(w, "text_model.final_layer_norm", x)
        pooled = final[torch.arange(b), ids.argmax(-1)]
        if "text_projection.weight" in w:
            pooled = pooled @ w["text_projection.weight"].T
        return penultimate, pooled

    t5_cfg = dict(d_model=4096, d_kv=64, d_ff=10240, num_heads=64, num_layers=t5_layers, vocab_size=32128,
                  relative_attention_num_buckets=32, relative_attention_max_distance=128, layer_norm_epsilon=1e-6)
    clip_l = clip_weights(torch, 768, 12, 3072, False)
    clip_g = clip_weights(torch, 1280, 32, 5120, True)
    t5_w = t5_weights(torch, t5_cfg) if with_t5 else None
    # Two prompts (the positive one's 20 tokens, the empty negative one),
    # each ending in the end-of-text id (the largest, as CLIP's is) and
    # padded to 77 ids for CLIP and 256 for T5.
    prompts = []
    for n in (20, 0):
        clip_ids = torch.cat([torch.randint(1, 49000, (n + 1,)), torch.tensor([49407]),
                              torch.full((75 - n,), 0)])[None]
        t5_ids = torch.cat([torch.randint(1, 32000, (n,)), torch.tensor([1]), torch.zeros(255 - n, dtype=torch.long)])
        prompts.append((clip_ids, t5_ids[None]))

    def call():
        for clip_ids, t5_ids in prompts:
            clip(clip_l, 12, "quick_gelu", clip_ids)
            clip(clip_g, 20, "gelu", clip_ids)
            if with_t5:
                t5.encoder(t5_w, t5_cfg, t5_ids)

    torch_bench.time_and_print(torch, call, repeats)


def main():
    kind, size, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    if kind not in ("layer", "text_encoders", "clip_encoders"):
        sys.exit(f"unknown benchmark {kind}")
    torch = torch_bench.tune(threads)
    if kind in ("text_encoders", "clip_encoders"):
        text_encoders(torch, size, repeats, with_t5=kind == "text_encoders")
        return
    tokens = size
    import reference as R

    cfg = R.Cfg(depth=38, head_dim=64, pooled_dim=2048, grid=192, context_dim=4096, freq=256)
    w = {}
    for name, shape in R.manifest(cfg).items():
        if name.startswith("joint_blocks.0."):
            w[name] = torch.randn(shape) / (shape[-1] ** 0.5 if len(shape) > 1 else 10.0)
    x = torch.full((1, tokens, cfg.hidden), 0.1)
    ctx = torch.full((1, 333, cfg.hidden), -0.2)
    c = torch.full((1, cfg.hidden), 0.05)
    torch_bench.time_and_print(torch, lambda: R.joint_layer(w, 0, ctx, x, c, cfg), repeats)


if __name__ == "__main__":
    main()
