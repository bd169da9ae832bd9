#!/usr/bin/python3
"""Tiny random-weight chat models for the tests, and reference outputs.

Writes GGUF files (version 3, written here from the format, not by the
program's own writer) with the tensor names and metadata keys of the real
Qwen2, Qwen3 and Gemma 3 files, in F32, Q8_0 and a Q4_K_M-like mix (Q4_K
matrices, Q6_K for the output and attn_v as llama.cpp's mix does), a small
byte-level tokenizer.json, and reference.json: for each file, the logits of
a fixed prompt computed here in float64 from the dequantised weights, and
the greedy continuation.

Usage: make_tiny_llm.py OUT_DIR
"""
import json
import math
import os
import struct
import sys

import numpy as np

HIDDEN, LAYERS, HEADS, KV_HEADS, HEAD_DIM, FFN, VOCAB, CONTEXT = 256, 2, 4, 2, 64, 512, 288, 96
SLIDING_WINDOW = 8
GREEDY_STEPS = 16
PROMPT = [8, 40, 77, 101, 140, 9, 200, 31, 60, 250, 12]

ADDED = ["<|im_end|>", "<|im_start|>", "<|endoftext|>", "<start_of_turn>", "<end_of_turn>",
         "<\uff5cSystem\uff5c>", "<\uff5cUser\uff5c>", "<\uff5cAssistant\uff5c>",
         "<\uff5cend\u2581of\u2581sentence\uff5c>"]

# ---------------------------------------------------------------- tokenizer


def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("\u00a1"), ord("\u00ac") + 1)) + \
        list(range(ord("\u00ae"), ord("\u00ff") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, [chr(c) for c in cs]))


def tokenizer_json():
    byte_map = bytes_to_unicode()
    vocab = {t: i for i, t in enumerate(ADDED)}
    for b in range(256):
        vocab[byte_map[b]] = len(ADDED) + b
    added = [{"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for i, t in enumerate(ADDED)]
    level = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": True}
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
            "normalizer": None, "pre_tokenizer": level, "post_processor": None, "decoder": level,
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                      "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False,
                      "vocab": vocab, "merges": []}}


def token_texts():
    byte_map = bytes_to_unicode()
    texts = list(ADDED) + [byte_map[b] for b in range(256)]
    texts += ["[PAD%d]" % i for i in range(VOCAB - len(texts))]
    types = [3] * len(ADDED) + [1] * 256 + [5] * (VOCAB - len(ADDED) - 256)
    return texts, types

# ------------------------------------------------------------ block formats


def f16(x):
    return np.asarray(x, dtype=np.float16)


def q8_0(row):
    out = bytearray()
    deq = np.empty_like(row)
    for b in range(0, row.size, 32):
        x = row[b:b + 32]
        amax = np.abs(x).max()
        d = f16(amax / 127.0)
        q = np.zeros(32, np.int8) if d == 0 else np.clip(np.round(x / np.float32(d)), -127, 127).astype(np.int8)
        out += d.tobytes() + q.tobytes()
        deq[b:b + 32] = np.float64(d) * q
    return bytes(out), deq


def q4_k(row):
    out = bytearray()
    deq = np.empty_like(row)
    for b in range(0, row.size, 256):
        x = row[b:b + 256].reshape(8, 32)
        mins = np.maximum(-x.min(axis=1), 0.0)
        scales = (x.max(axis=1) + mins) / 15.0
        d = f16(scales.max() / 63.0)
        dmin = f16(mins.max() / 63.0)
        sc = np.zeros(8, np.int64) if d == 0 else np.clip(np.round(scales / np.float64(d)), 0, 63).astype(np.int64)
        mn = np.zeros(8, np.int64) if dmin == 0 else np.clip(np.round(mins / np.float64(dmin)), 0, 63).astype(np.int64)
        packed = bytearray(12)
        for j in range(8):
            if j < 4:
                packed[j] = sc[j]
                packed[j + 4] = mn[j]
            else:
                packed[j + 4] = (sc[j] & 0xF) | ((mn[j] & 0xF) << 4)
                packed[j - 4] |= (sc[j] >> 4) << 6
                packed[j] |= (mn[j] >> 4) << 6
        q = np.zeros((8, 32), np.int64)
        for j in range(8):
            step = np.float64(d) * sc[j]
            off = np.float64(dmin) * mn[j]
            if step > 0:
                q[j] = np.clip(np.round((x[j] + off) / step), 0, 15)
            deq[b + 32 * j:b + 32 * j + 32] = step * q[j] - off
        qs = bytearray(128)
        for i in range(4):
            for l in range(32):
                qs[32 * i + l] = int(q[2 * i][l]) | (int(q[2 * i + 1][l]) << 4)
        out += d.tobytes() + dmin.tobytes() + bytes(packed) + bytes(qs)
    return bytes(out), deq


def q6_k(row):
    out = bytearray()
    deq = np.empty_like(row)
    for b in range(0, row.size, 256):
        x = row[b:b + 256].reshape(16, 16)
        amax = np.abs(x).max(axis=1)
        scales = amax / 31.0
        d = f16(np.abs(scales).max() / 127.0)
        sc = np.zeros(16, np.int64) if d == 0 else np.clip(np.round(scales / np.float64(d)), -128, 127).astype(np.int64)
        q = np.zeros((16, 16), np.int64)
        for j in range(16):
            step = np.float64(d) * sc[j]
            if step != 0:
                q[j] = np.clip(np.round(x[j] / step), -32, 31)
            deq[b + 16 * j:b + 16 * j + 16] = step * q[j]
        u = (q.reshape(256) + 32).astype(np.int64)
        ql = bytearray(128)
        qh = bytearray(64)
        for n in range(2):
            y = u[128 * n:128 * n + 128]
            for l in range(32):
                q1, q2, q3, q4 = y[l], y[l + 32], y[l + 64], y[l + 96]
                ql[64 * n + l] = (q1 & 0xF) | ((q3 & 0xF) << 4)
                ql[64 * n + l + 32] = (q2 & 0xF) | ((q4 & 0xF) << 4)
                qh[32 * n + l] = (q1 >> 4) | ((q2 >> 4) << 2) | ((q3 >> 4) << 4) | ((q4 >> 4) << 6)
        out += bytes(ql) + bytes(qh) + sc.astype(np.int8).tobytes() + d.tobytes()
    return bytes(out), deq


GGML = {"F32": 0, "Q8_0": 8, "Q4_K": 12, "Q6_K": 14}


def encode(kind, w):
    """Bytes of w (rows × cols) in `kind`, and the dequantised weights."""
    if kind == "F32":
        w32 = w.astype(np.float32)
        return w32.tobytes(), w32.astype(np.float64)
    fn = {"Q8_0": q8_0, "Q4_K": q4_k, "Q6_K": q6_k}[kind]
    parts, deq = [], np.empty_like(w)
    for r in range(w.shape[0]):
        blob, deq[r] = fn(w[r].astype(np.float32).astype(np.float64))
        parts.append(blob)
    return b"".join(parts), deq

# -------------------------------------------------------------- GGUF writer


def gguf_string(s):
    b = s.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


def gguf_value(v):
    if isinstance(v, bool):
        return struct.pack("<I?", 7, v)
    if isinstance(v, str):
        return struct.pack("<I", 8) + gguf_string(v)
    if isinstance(v, float):
        return struct.pack("<If", 6, v)
    if isinstance(v, int):
        return struct.pack("<II", 4, v)
    if isinstance(v, list):
        if all(isinstance(x, str) for x in v) and v:
            return struct.pack("<IIQ", 9, 8, len(v)) + b"".join(gguf_string(x) for x in v)
        return struct.pack("<IIQ", 9, 5, len(v)) + b"".join(struct.pack("<i", x) for x in v)
    raise TypeError(v)


def write_gguf(path, metadata, tensors):
    align = 32
    head = b"GGUF" + struct.pack("<IQQ", 3, len(tensors), len(metadata))
    for k, v in metadata:
        head += gguf_string(k) + gguf_value(v)
    offset = 0
    blobs = []
    for name, kind, shape, blob in tensors:
        dims = list(reversed(shape))  # innermost first
        head += gguf_string(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
        head += struct.pack("<IQ", GGML[kind], offset)
        blobs.append((offset, blob))
        offset += len(blob)
        offset += (-offset) % align
    head += b"\0" * ((-len(head)) % align)
    data = bytearray(offset)
    for off, blob in blobs:
        data[off:off + len(blob)] = blob
    with open(path, "wb") as f:
        f.write(head + bytes(data))

# ------------------------------------------------------------------- models


def random_weights(arch, rng):
    qd, kd = HEADS * HEAD_DIM, KV_HEADS * HEAD_DIM
    w = {"token_embd.weight": rng.normal(0, 1.0, (VOCAB, HIDDEN)),
         "output_norm.weight": 1 + rng.normal(0, 0.1, HIDDEN),
         "output.weight": rng.normal(0, 1 / math.sqrt(HIDDEN), (VOCAB, HIDDEN))}
    for i in range(LAYERS):
        p = "blk.%d." % i
        w[p + "attn_norm.weight"] = 1 + rng.normal(0, 0.1, HIDDEN)
        w[p + "attn_q.weight"] = rng.normal(0, 1 / math.sqrt(HIDDEN), (qd, HIDDEN))
        w[p + "attn_k.weight"] = rng.normal(0, 1 / math.sqrt(HIDDEN), (kd, HIDDEN))
        w[p + "attn_v.weight"] = rng.normal(0, 1 / math.sqrt(HIDDEN), (kd, HIDDEN))
        w[p + "attn_output.weight"] = rng.normal(0, 1 / math.sqrt(qd), (HIDDEN, qd))
        if arch == "qwen2":
            w[p + "attn_q.bias"] = rng.normal(0, 0.1, qd)
            w[p + "attn_k.bias"] = rng.normal(0, 0.1, kd)
            w[p + "attn_v.bias"] = rng.normal(0, 0.1, kd)
        else:
            w[p + "attn_q_norm.weight"] = 1 + rng.normal(0, 0.1, HEAD_DIM)
            w[p + "attn_k_norm.weight"] = 1 + rng.normal(0, 0.1, HEAD_DIM)
        w[p + "ffn_norm.weight"] = 1 + rng.normal(0, 0.1, HIDDEN)
        w[p + "ffn_gate.weight"] = rng.normal(0, 1 / math.sqrt(HIDDEN), (FFN, HIDDEN))
        w[p + "ffn_up.weight"] = rng.normal(0, 1 / math.sqrt(HIDDEN), (FFN, HIDDEN))
        w[p + "ffn_down.weight"] = rng.normal(0, 1 / math.sqrt(FFN), (HIDDEN, FFN))
        if arch == "gemma3":
            w[p + "post_attention_norm.weight"] = 1 + rng.normal(0, 0.1, HIDDEN)
            w[p + "post_ffw_norm.weight"] = 1 + rng.normal(0, 0.1, HIDDEN)
    if arch == "gemma3":
        del w["output.weight"]  # tied to the embeddings, as Gemma's files are
    return w


def kind_of(mix, name, shape):
    if len(shape) == 1 or mix == "f32":
        return "F32"
    if mix == "q8_0":
        return "Q8_0"
    # Q4_K_M: the output matrix, attn_v and ffn_down in Q6_K, the rest Q4_K.
    if name in ("output.weight",) or name.endswith("attn_v.weight") or name.endswith("ffn_down.weight"):
        return "Q6_K"
    return "Q4_K"


def metadata(arch, context=CONTEXT):
    texts, types = token_texts()
    m = [("general.architecture", arch), ("general.name", "tiny-" + arch), ("general.alignment", 32),
         (arch + ".context_length", context), (arch + ".embedding_length", HIDDEN),
         (arch + ".block_count", LAYERS), (arch + ".feed_forward_length", FFN),
         (arch + ".attention.head_count", HEADS), (arch + ".attention.head_count_kv", KV_HEADS),
         (arch + ".rope.freq_base", 1000000.0 if arch != "qwen2" else 10000.0),
         (arch + ".attention.layer_norm_rms_epsilon", 1e-6)]
    if arch != "qwen2":
        m += [(arch + ".attention.key_length", HEAD_DIM), (arch + ".attention.value_length", HEAD_DIM)]
    if arch == "gemma3":
        m += [("gemma3.attention.sliding_window", SLIDING_WINDOW)]
    m += [("tokenizer.ggml.model", "gpt2"), ("tokenizer.ggml.pre", "qwen2"), ("tokenizer.ggml.tokens", texts),
          ("tokenizer.ggml.token_type", types), ("tokenizer.ggml.merges", ["\u0120 \u0120"]),
          ("tokenizer.ggml.eos_token_id", 0), ("tokenizer.ggml.bos_token_id", 2),
          ("tokenizer.ggml.padding_token_id", 2)]
    return m

# ---------------------------------------------------------------- reference


def rms(x, w, eps=1e-6):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps) * w


def rope(x, pos0, base):
    # x (heads, T, D); the halves form (x[i], x[i + D/2]).
    t, d = x.shape[1], x.shape[2]
    inv = base ** (-np.arange(0, d // 2) * 2.0 / d)
    ang = (pos0 + np.arange(t))[:, None] * inv[None, :]
    c, s = np.cos(ang), np.sin(ang)
    a, b = x[..., :d // 2], x[..., d // 2:]
    return np.concatenate([a * c - b * s, a * s + b * c], axis=-1)


def gelu_tanh(x):
    return 0.5 * x * (1 + np.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)))


def forward(arch, w, ids):
    """Logits of every position of ids (full recompute, float64)."""
    x = w["token_embd.weight"][ids]
    if arch == "gemma3":
        x = x * float(np.float32(math.sqrt(HIDDEN)))
    t = len(ids)
    base = 1000000.0 if arch != "qwen2" else 10000.0
    for i in range(LAYERS):
        p = "blk.%d." % i
        h = rms(x, w[p + "attn_norm.weight"])
        q = h @ w[p + "attn_q.weight"].T
        k = h @ w[p + "attn_k.weight"].T
        v = h @ w[p + "attn_v.weight"].T
        if arch == "qwen2":
            q, k, v = q + w[p + "attn_q.bias"], k + w[p + "attn_k.bias"], v + w[p + "attn_v.bias"]
        q = q.reshape(t, HEADS, HEAD_DIM)
        k = k.reshape(t, KV_HEADS, HEAD_DIM)
        v = v.reshape(t, KV_HEADS, HEAD_DIM).transpose(1, 0, 2)
        if arch != "qwen2":
            q = rms(q, w[p + "attn_q_norm.weight"])
            k = rms(k, w[p + "attn_k_norm.weight"])
        local = arch == "gemma3" and (i + 1) % 6 != 0
        q = rope(q.transpose(1, 0, 2), 0, 10000.0 if local else base)
        k = rope(k.transpose(1, 0, 2), 0, 10000.0 if local else base)
        out = np.zeros((HEADS, t, HEAD_DIM))
        group = HEADS // KV_HEADS
        for hq in range(HEADS):
            s = q[hq] @ k[hq // group].T / math.sqrt(HEAD_DIM)
            for a in range(t):
                for b in range(t):
                    if b > a or (local and a - b >= SLIDING_WINDOW):
                        s[a, b] = -np.inf
            s = np.exp(s - s.max(axis=1, keepdims=True))
            s /= s.sum(axis=1, keepdims=True)
            out[hq] = s @ v[hq // group]
        a_out = out.transpose(1, 0, 2).reshape(t, HEADS * HEAD_DIM) @ w[p + "attn_output.weight"].T
        if arch == "gemma3":
            a_out = rms(a_out, w[p + "post_attention_norm.weight"])
        x = x + a_out
        h = rms(x, w[p + "ffn_norm.weight"])
        g = h @ w[p + "ffn_gate.weight"].T
        u = h @ w[p + "ffn_up.weight"].T
        act = gelu_tanh(g) if arch == "gemma3" else g / (1 + np.exp(-g))
        f = (act * u) @ w[p + "ffn_down.weight"].T
        if arch == "gemma3":
            f = rms(f, w[p + "post_ffw_norm.weight"])
        x = x + f
    x = rms(x, w["output_norm.weight"])
    out_w = w.get("output.weight", w["token_embd.weight"])
    return x @ out_w.T


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer_json(), f, ensure_ascii=False)
    reference = {"prompt": PROMPT}
    for seed, arch in enumerate(["qwen2", "qwen3", "gemma3"]):
        w = random_weights(arch, np.random.default_rng(1234 + seed))
        for mix in ["f32", "q8_0", "q4_k_m"]:
            tensors, deq = [], {}
            for name, value in w.items():
                kind = kind_of(mix, name, value.shape)
                blob, deq[name] = encode(kind, value.reshape(value.shape[0], -1) if value.ndim == 2 else value[None, :])
                deq[name] = deq[name].reshape(value.shape)
                tensors.append((name, kind, list(value.shape), blob))
            name = "%s-%s.gguf" % (arch, mix)
            write_gguf(os.path.join(out_dir, name), metadata(arch), tensors)
            ids = list(PROMPT)
            first = forward(arch, deq, ids)
            for _ in range(GREEDY_STEPS):
                ids.append(int(np.argmax(forward(arch, deq, ids)[-1])))
            reference[name] = {"logits": [float(v) for v in first[-1]],
                               "greedy": ids[len(PROMPT):]}
    with open(os.path.join(out_dir, "reference.json"), "w") as f:
        json.dump(reference, f)
    write_chatty(out_dir)


def write_q8_0(path, w, meta):
    tensors = []
    for name, value in w.items():
        kind = kind_of("q8_0", name, value.shape)
        blob, _ = encode(kind, value.reshape(value.shape[0], -1) if value.ndim == 2 else value[None, :])
        tensors.append((name, kind, list(value.shape), blob))
    write_gguf(path, meta, tensors)


def write_chatty(out_dir):
    """A Qwen3 file for whole chats through the front end: a long context for
    the screen's system text, and one hidden dimension that every embedding
    pushes far up, read by the end token's output row, so that sampled
    answers end after a few tokens."""
    w = random_weights("qwen3", np.random.default_rng(99))
    w["token_embd.weight"][:, 0] += 30.0
    w["output.weight"][0, 0] = 0.2
    write_q8_0(os.path.join(out_dir, "qwen3-chatty-q8_0.gguf"), w, metadata("qwen3", 2048))

    # The opposite: the end token's row reads the pushed dimension negatively,
    # so an answer runs to its whole token budget (the screen's 10000 and
    # more fit the context), for tests that end an answer while it is being
    # written.
    w = random_weights("qwen3", np.random.default_rng(97))
    w["token_embd.weight"][:, 0] += 30.0
    w["output.weight"][0, 0] = -0.2
    write_q8_0(os.path.join(out_dir, "qwen3-endless-q8_0.gguf"), w, metadata("qwen3", 32768))

    # Gemma 3 the same way, with a context as long as the generator's prompt
    # bound. Its output matrix is the embedding, so the end token's row
    # (<end_of_turn>) reads the pushed dimension harder than the others.
    w = random_weights("gemma3", np.random.default_rng(98))
    w["token_embd.weight"][:, 0] += 30.0
    w["token_embd.weight"][ADDED.index("<end_of_turn>"), 0] += 30.0
    write_q8_0(os.path.join(out_dir, "gemma3-chatty-q8_0.gguf"), w, metadata("gemma3", 8192))


if __name__ == "__main__":
    main()
