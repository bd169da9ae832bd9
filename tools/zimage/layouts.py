"""Tensor names and shapes of the Z-Image checkpoints, as the architecture
notes list them for the public files: the transformer (521 tensors at the
real configuration), the Qwen3 text encoder (398) and the autoencoder (the
diffusers layout).
Each function takes the configuration as its config.json holds it and
returns {name: shape}."""


def transformer(cfg):
    d, cap = cfg["dim"], cfg["cap_feat_dim"]
    p, pf, c = cfg["all_patch_size"][0], cfg["all_f_patch_size"][0], cfg["in_channels"]
    patch = pf * p * p * c
    heads, kv = cfg["n_heads"], cfg["n_kv_heads"]
    hd = d // heads
    adaln, ffn = min(d, 256), d * 8 // 3
    key = f"{p}-{pf}"
    out = {
        f"all_x_embedder.{key}.weight": (d, patch),
        f"all_x_embedder.{key}.bias": (d,),
        "cap_embedder.0.weight": (cap,),
        "cap_embedder.1.weight": (d, cap),
        "cap_embedder.1.bias": (d,),
        "t_embedder.mlp.0.weight": (1024, 256),
        "t_embedder.mlp.0.bias": (1024,),
        "t_embedder.mlp.2.weight": (adaln, 1024),
        "t_embedder.mlp.2.bias": (adaln,),
        "x_pad_token": (1, d),
        "cap_pad_token": (1, d),
        f"all_final_layer.{key}.adaLN_modulation.1.weight": (d, adaln),
        f"all_final_layer.{key}.adaLN_modulation.1.bias": (d,),
        f"all_final_layer.{key}.linear.weight": (patch, d),
        f"all_final_layer.{key}.linear.bias": (patch,),
    }

    def block(prefix, modulated):
        out[prefix + "attention.to_q.weight"] = (heads * hd, d)
        out[prefix + "attention.to_k.weight"] = (kv * hd, d)
        out[prefix + "attention.to_v.weight"] = (kv * hd, d)
        out[prefix + "attention.to_out.0.weight"] = (d, heads * hd)
        if cfg["qk_norm"]:
            out[prefix + "attention.norm_q.weight"] = (hd,)
            out[prefix + "attention.norm_k.weight"] = (hd,)
        for n in ("attention_norm1", "attention_norm2", "ffn_norm1", "ffn_norm2"):
            out[prefix + n + ".weight"] = (d,)
        out[prefix + "feed_forward.w1.weight"] = (ffn, d)
        out[prefix + "feed_forward.w3.weight"] = (ffn, d)
        out[prefix + "feed_forward.w2.weight"] = (d, ffn)
        if modulated:
            out[prefix + "adaLN_modulation.0.weight"] = (4 * d, adaln)
            out[prefix + "adaLN_modulation.0.bias"] = (4 * d,)

    for i in range(cfg["n_refiner_layers"]):
        block(f"noise_refiner.{i}.", True)
        block(f"context_refiner.{i}.", False)
    for i in range(cfg["n_layers"]):
        block(f"layers.{i}.", True)
    return out


def text_encoder(cfg, prefix=""):
    h, inter = cfg["hidden_size"], cfg["intermediate_size"]
    heads, kv, hd = cfg["num_attention_heads"], cfg["num_key_value_heads"], cfg["head_dim"]
    out = {prefix + "embed_tokens.weight": (cfg["vocab_size"], h), prefix + "norm.weight": (h,)}
    for i in range(cfg["num_hidden_layers"]):
        p = f"{prefix}layers.{i}."
        out[p + "self_attn.q_proj.weight"] = (heads * hd, h)
        out[p + "self_attn.k_proj.weight"] = (kv * hd, h)
        out[p + "self_attn.v_proj.weight"] = (kv * hd, h)
        out[p + "self_attn.o_proj.weight"] = (h, heads * hd)
        out[p + "self_attn.q_norm.weight"] = (hd,)
        out[p + "self_attn.k_norm.weight"] = (hd,)
        out[p + "mlp.gate_proj.weight"] = (inter, h)
        out[p + "mlp.up_proj.weight"] = (inter, h)
        out[p + "mlp.down_proj.weight"] = (h, inter)
        out[p + "input_layernorm.weight"] = (h,)
        out[p + "post_attention_layernorm.weight"] = (h,)
    return out


def autoencoder(cfg):
    """The diffusers autoencoder layout of "vae/" (no quant convolutions)."""
    out = {}
    widths, layers = cfg["block_out_channels"], cfg["layers_per_block"]

    def conv(p, i, o, k=3):
        out[p + ".weight"] = (o, i, k, k)
        out[p + ".bias"] = (o,)

    def norm(p, c):
        out[p + ".weight"] = (c,)
        out[p + ".bias"] = (c,)

    def resnet(p, i, o):
        norm(p + ".norm1", i)
        conv(p + ".conv1", i, o)
        norm(p + ".norm2", o)
        conv(p + ".conv2", o, o)
        if i != o:
            conv(p + ".conv_shortcut", i, o, 1)

    def mid(p, c):
        resnet(p + ".resnets.0", c, c)
        resnet(p + ".resnets.1", c, c)
        norm(p + ".attentions.0.group_norm", c)
        for n in ("to_q", "to_k", "to_v", "to_out.0"):
            out[f"{p}.attentions.0.{n}.weight"] = (c, c)
            out[f"{p}.attentions.0.{n}.bias"] = (c,)

    conv("encoder.conv_in", cfg["in_channels"], widths[0])
    prev = widths[0]
    for i, w in enumerate(widths):
        for j in range(layers):
            resnet(f"encoder.down_blocks.{i}.resnets.{j}", prev if j == 0 else w, w)
        prev = w
        if i < len(widths) - 1:
            conv(f"encoder.down_blocks.{i}.downsamplers.0.conv", w, w)
    mid("encoder.mid_block", widths[-1])
    norm("encoder.conv_norm_out", widths[-1])
    conv("encoder.conv_out", widths[-1], 2 * cfg["latent_channels"])

    conv("decoder.conv_in", cfg["latent_channels"], widths[-1])
    mid("decoder.mid_block", widths[-1])
    prev = widths[-1]
    for i, w in enumerate(reversed(widths)):
        for j in range(layers + 1):
            resnet(f"decoder.up_blocks.{i}.resnets.{j}", prev if j == 0 else w, w)
        prev = w
        if i < len(widths) - 1:
            conv(f"decoder.up_blocks.{i}.upsamplers.0.conv", w, w)
    norm("decoder.conv_norm_out", widths[0])
    conv("decoder.conv_out", widths[0], cfg["out_channels"])
    return out


TRANSFORMER_REAL = dict(all_patch_size=[2], all_f_patch_size=[1], in_channels=16, dim=3840, n_layers=30,
                        n_refiner_layers=2, n_heads=30, n_kv_heads=30, norm_eps=1e-5, qk_norm=True,
                        cap_feat_dim=2560, rope_theta=256.0, t_scale=1000.0, axes_dims=[32, 48, 48],
                        axes_lens=[1536, 512, 512])
TEXT_ENCODER_REAL = dict(vocab_size=151936, hidden_size=2560, intermediate_size=9728, num_hidden_layers=36,
                         num_attention_heads=32, num_key_value_heads=8, head_dim=128, rms_norm_eps=1e-6,
                         rope_theta=1000000.0, max_position_embeddings=40960, attention_bias=False,
                         hidden_act="silu", tie_word_embeddings=True)
AUTOENCODER_REAL = dict(in_channels=3, out_channels=3, latent_channels=16, block_out_channels=[128, 256, 512, 512],
                        layers_per_block=2, norm_num_groups=32, scaling_factor=0.3611, shift_factor=0.1159)
