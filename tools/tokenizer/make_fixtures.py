#!/usr/bin/env python3
"""Writes the small tokenizer.json fixtures of platform/tokenizer/tests/data.

They exercise the features that no real file installed by the set-up uses:
CLIP-style BPE (end-of-word suffix, merges as "a b" texts, RoBERTa-style
post-processing), T5-style Unigram with a precompiled character map, and a
few files that combine the other normalizers, pre-tokenizers, added-token
flags, WordPiece and decoders. Vocabularies and merges are learned here from
a small training text; the expected ids come from the reference encoder
(make_golden.js), not from this script.

Usage: python3 tools/tokenizer/make_fixtures.py  (from the repository root)
"""
import base64
import collections
import json
import math
import os
import re
import struct

OUT = os.path.join("platform", "tokenizer", "tests", "data", "fixtures")

TRAINING = """
A photograph of an astronaut riding a horse, highly detailed, trending on
artstation. The quick brown fox jumps over the lazy dog. Hello world, hello
there! The sun is shining and the weather is sweet. I'm sure you'll see
they've done it. A painting of a castle on a hill at sunset, oil on canvas,
dramatic lighting, beautiful colors. Portrait of a woman with red hair and
green eyes, studio lighting. A cat sitting on a windowsill, watching the
rain. Landscape with mountains, a river and a forest in autumn. The model
replied with a long answer about numbers like 2024 and 1234567 and 3.14.
Write a function to count prime numbers up to N. Write a function to
calculate fibonacci numbers. line one line two end tab separated values
and double spaces. the the the and and of of to to in in is is it it
"""

# GPT-2 style map from bytes to printable characters.
def byte_chars():
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    table = {}
    n = 0
    for b in range(256):
        if b in keep:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + n)
            n += 1
    return table


def learn_merges(words, count):
    """Classic BPE learning over a {tuple(symbols): freq} table."""
    words = dict(words)
    merges = []
    for _ in range(count):
        pairs = collections.Counter()
        for symbols, freq in words.items():
            for a, b in zip(symbols, symbols[1:]):
                pairs[(a, b)] += freq
        if not pairs:
            break
        best = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))[0]
        merges.append(best)
        merged = {}
        for symbols, freq in words.items():
            out = []
            i = 0
            while i < len(symbols):
                if i + 1 < len(symbols) and (symbols[i], symbols[i + 1]) == best:
                    out.append(symbols[i] + symbols[i + 1])
                    i += 2
                else:
                    out.append(symbols[i])
                    i += 1
            merged[tuple(out)] = merged.get(tuple(out), 0) + freq
        words = merged
    return merges


def added(id_, content, special=True, lstrip=False, rstrip=False, single_word=False, normalized=False):
    return {"id": id_, "content": content, "single_word": single_word, "lstrip": lstrip,
            "rstrip": rstrip, "normalized": normalized, "special": special}


def write(name, doc):
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, name + ".json"), "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, indent=1)
        f.write("\n")


CLIP_PATTERN = (r"<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|"
                r"[^\s\p{L}\p{N}]+")


def clip_bpe():
    table = byte_chars()
    alphabet = [table[b] for b in range(256)]
    words = collections.Counter()
    for w in re.findall(r"[A-Za-z]+|[0-9]|[^\sA-Za-z0-9]+", TRAINING.lower()):
        sym = [table[b] for b in w.encode()]
        sym[-1] += "</w>"
        words[tuple(sym)] += 1
    merges = learn_merges(words, 250)
    vocab = {}
    for c in alphabet:
        vocab[c] = len(vocab)
    for c in alphabet:
        vocab[c + "</w>"] = len(vocab)
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab))
    start, end = len(vocab), len(vocab) + 1
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [added(start, "<|startoftext|>", normalized=True),
                         added(end, "<|endoftext|>", normalized=True)],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "NFC"},
            {"type": "Replace", "pattern": {"Regex": r"\s+"}, "content": " "},
            {"type": "Lowercase"}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": CLIP_PATTERN}, "behavior": "Removed", "invert": True},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]},
        "post_processor": {"type": "RobertaProcessing", "sep": ["<|endoftext|>", end],
                           "cls": ["<|startoftext|>", start], "trim_offsets": False,
                           "add_prefix_space": False},
        "decoder": {"type": "BPEDecoder", "suffix": "</w>"},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<|endoftext|>",
                  "continuing_subword_prefix": "", "end_of_word_suffix": "</w>", "fuse_unk": False,
                  "byte_fallback": False, "vocab": {**vocab, "<|startoftext|>": start, "<|endoftext|>": end},
                  "merges": [a + " " + b for a, b in merges]},
    }


# --- precompiled character map: a double-array trie of the keys' bytes ----

def build_double_array(entries):
    """entries: {key bytes: value}. Returns the units (little-endian u32).

    Units: label in bits 0-7, has-leaf in bit 8, offset in bits 10-30 (the
    extension bit 9 is never needed at this size). A leaf unit has bit 31 set
    and the value in bits 0-30. Children of a node whose unit sits at p with
    offset o are found at p ^ o ^ label, its leaf at p ^ o. Every node gets
    a base p ^ o of its own, so a unit's label names its parent uniquely.
    """
    root = {}
    for key, value in entries.items():
        node = root
        for b in key:
            node = node.setdefault(b, {})
        node[None] = value
    units = {}
    used = set()

    def place(node, pos):
        labels = sorted(k for k in node if k is not None)
        need = ([0] if None in node else []) + labels
        base = 1
        while True:
            if base not in bases and all((base ^ l) not in used and (base ^ l) != 0 for l in need):
                break
            base += 1
        bases.add(base)
        offset = pos ^ base
        assert offset < (1 << 21)
        for l in need:
            used.add(base ^ l)
        unit = units.get(pos, 0)
        units[pos] = unit | (offset << 10) | ((1 << 8) if None in node else 0)
        if None in node:
            units[base] = (1 << 31) | node[None]
        for l in labels:
            units[base ^ l] = l
        for l in labels:
            place(node[l], base ^ l)

    bases = set()
    used.add(0)
    units[0] = 0
    place(root, 0)
    # Whole blocks of 256 units, so that a lookup never leaves the array.
    size = (max(units) // 256 + 1) * 256
    return [units.get(i, 0) for i in range(size)]


def precompiled_charsmap(mapping):
    blob = b""
    entries = {}
    for key, target in mapping.items():
        entries[key.encode()] = len(blob)
        blob += target.encode() + b"\0"
    units = build_double_array(entries)
    trie = b"".join(struct.pack("<I", u) for u in units)
    return base64.b64encode(struct.pack("<I", len(trie)) + trie + blob).decode()


def charsmap_entries():
    m = {}
    for i in range(26):
        m[chr(0xFF21 + i)] = chr(ord("A") + i)
        m[chr(0xFF41 + i)] = chr(ord("a") + i)
    for i in range(10):
        m[chr(0xFF10 + i)] = str(i)
    for i in range(9):
        m[chr(0x2460 + i)] = str(i + 1)
    m["\ufb01"] = "fi"
    m["\u2026"] = "..."
    m["\u00bd"] = "1\u20442"
    m["e\u0301"] = "\u00e9"
    m["A\u030a"] = "\u00c5"
    m["\t"] = " "
    m["\u00a0"] = " "
    m["\u200b"] = ""
    m["\u200d"] = ""
    m["\r\n"] = " "
    return m


def t5_unigram():
    words = collections.Counter(re.findall(r"[A-Za-z]+|[0-9]+|[^\sA-Za-z0-9]", TRAINING.lower()))
    total = sum(words.values())
    pieces = {}
    for w, f in words.items():
        pieces["\u2581" + w] = math.log(f / total) - 1.0
    subs = collections.Counter()
    for w, f in words.items():
        for n in (2, 3, 4):
            for i in range(len(w) - n + 1):
                subs[w[i:i + n]] += f
    for s, f in subs.most_common(300):
        pieces.setdefault(s, math.log(f / total) - 3.0)
    for c in sorted(set("".join(words)) | set("abcdefghijklmnopqrstuvwxyz0123456789.,!?'")):
        pieces.setdefault(c, -12.0)
        pieces.setdefault("\u2581" + c, -11.0)
    pieces.setdefault("\u2581", -4.0)
    vocab = [["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0]]
    vocab += [[p, round(s, 6)] for p, s in sorted(pieces.items(), key=lambda kv: (-kv[1], kv[0]))]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [added(0, "<pad>"), added(1, "</s>"), added(2, "<unk>")],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": precompiled_charsmap(charsmap_entries())},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "WhitespaceSplit"},
            {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True}]},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"Sequence": {"id": "A", "type_id": 0}},
                                      {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                           "pair": [{"Sequence": {"id": "A", "type_id": 0}},
                                    {"SpecialToken": {"id": "</s>", "type_id": 0}},
                                    {"Sequence": {"id": "B", "type_id": 0}},
                                    {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                           "special_tokens": {"</s>": {"id": "</s>", "ids": [1], "tokens": ["</s>"]}}},
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "model": {"type": "Unigram", "unk_id": 2, "vocab": vocab, "byte_fallback": False},
    }


def t5_v1_1_xxl_form():
    """The layout of the published T5 v1.1 tokenizer.json ("t5-v1_1-xxl.tokenizer.json"):
    the legacy Metaspace with add_prefix_space and no split key, as the
    converter of its day wrote it, and the sentinel tokens <extra_id_99> ..
    <extra_id_0> at the end of the Unigram vocabulary, added as special."""
    doc = t5_unigram()
    vocab = doc["model"]["vocab"]
    first = len(vocab)
    vocab += [["<extra_id_%d>" % i, 0.0] for i in range(99, -1, -1)]
    doc["added_tokens"] += [added(first + 99 - i, "<extra_id_%d>" % i) for i in range(99, -1, -1)]
    doc["pre_tokenizer"] = {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True}
    doc["decoder"] = {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True}
    return doc


def char_bpe(prefix, byte_fallback, word_split=r"\S+", extra_words=()):
    """A character-level BPE over the training text, words marked by prefix."""
    words = collections.Counter()
    for w in re.findall(word_split, TRAINING.lower()):
        words[tuple(([prefix] if prefix else []) + list(w))] += 1
    merges = learn_merges(words, 200)
    vocab = {}
    for special in ("<unk>", "<s>", "</s>"):
        vocab[special] = len(vocab)
    if byte_fallback:
        for b in range(256):
            vocab["<0x%02X>" % b] = len(vocab)
    chars = sorted(set("".join(TRAINING.lower().split())) | set("abcdefghijklmnopqrstuvwxyz0123456789"))
    for c in chars:
        vocab.setdefault(c, len(vocab))
    if prefix:
        vocab.setdefault(prefix, len(vocab))
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab))
    for w in extra_words:
        vocab.setdefault(w, len(vocab))
    return vocab, merges


def template(cls, sep, cls_id, sep_id):
    return {"type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": cls, "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": sep, "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": cls, "type_id": 0}},
                     {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": sep, "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 1}},
                     {"SpecialToken": {"id": sep, "type_id": 1}}],
            "special_tokens": {cls: {"id": cls, "ids": [cls_id], "tokens": [cls]},
                               sep: {"id": sep, "ids": [sep_id], "tokens": [sep]}}}


def bpe_added_flags():
    """Added-token flags, NFKC + Lowercase, Whitespace + Digits, ignore_merges."""
    vocab, merges = char_bpe("", False, r"[A-Za-z]+|[0-9]|[^\sA-Za-z0-9]+",
                             extra_words=("photograph", "astronaut", "hello"))
    n = len(vocab)
    toks = [added(0, "<unk>"), added(1, "<s>"), added(2, "</s>"),
            added(n, "[MASK]", lstrip=True),
            added(n + 1, "<sep>", rstrip=True),
            added(n + 2, "word", special=False, single_word=True),
            added(n + 3, "HeLLo", special=False, normalized=True),
            added(n + 4, "<!>", special=False),
            added(n + 5, "ab", special=True, lstrip=True, rstrip=True, single_word=True)]
    return {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": toks,
        "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFKC"}, {"type": "Lowercase"}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Whitespace"}, {"type": "Digits", "individual_digits": True}]},
        "post_processor": template("<s>", "</s>", 1, 2),
        "decoder": {"type": "Sequence", "decoders": [
            {"type": "Replace", "pattern": {"String": "o"}, "content": "0"},
            {"type": "Strip", "content": " ", "start": 0, "stop": 1}]},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False,
                  "ignore_merges": True, "vocab": vocab, "merges": [a + " " + b for a, b in merges]},
    }


def bpe_metaspace():
    """Metaspace first-only, NFD + Strip, byte fallback, fused unknowns."""
    vocab, merges = char_bpe("\u2581", True)
    return {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [added(0, "<unk>"), added(1, "<s>"), added(2, "</s>")],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "NFD"}, {"type": "Strip", "strip_left": True, "strip_right": True}]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first",
                          "split": False},
        "post_processor": {"type": "Sequence", "processors": [
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False},
            template("<s>", "</s>", 1, 2)]},
        "decoder": {"type": "Sequence", "decoders": [
            {"type": "ByteFallback"},
            {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first", "split": False}]},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": True, "byte_fallback": True,
                  "vocab": vocab, "merges": [[a, b] for a, b in merges]},
    }


def split_behaviours():
    """Every Split behaviour, string and regex patterns, NFKD, Prepend."""
    vocab, merges = char_bpe("", False)
    pres = [
        {"type": "Split", "pattern": {"String": "-"}, "behavior": "Removed", "invert": False},
        {"type": "Split", "pattern": {"Regex": r"\d+"}, "behavior": "MergedWithNext", "invert": False},
        {"type": "Split", "pattern": {"String": ","}, "behavior": "MergedWithPrevious", "invert": False},
        {"type": "Split", "pattern": {"Regex": r"[!?.]"}, "behavior": "Contiguous", "invert": False},
        {"type": "Split", "pattern": {"Regex": r"\p{L}+"}, "behavior": "Isolated", "invert": True},
        {"type": "WhitespaceSplit"},
    ]
    return {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [added(0, "<unk>"), added(1, "<s>"), added(2, "</s>")],
        "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFKD"},
                                                           {"type": "Prepend", "prepend": "#"}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": pres},
        "post_processor": None,
        "decoder": {"type": "Fuse"},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False,
                  "vocab": vocab, "merges": [a + " " + b for a, b in merges]},
    }


def wordpiece():
    """WordPiece with ## continuations, and its decoder."""
    words = collections.Counter(re.findall(r"[a-z]+|[0-9]|[^\sa-z0-9]", TRAINING.lower()))
    vocab = {}
    for t in ("[PAD]", "[UNK]", "[CLS]", "[SEP]"):
        vocab[t] = len(vocab)
    for c in sorted(set("".join(words)) | set("abcdefghijklmnopqrstuvwxyz0123456789")):
        vocab.setdefault(c, len(vocab))
        vocab.setdefault("##" + c, len(vocab))
    for w, f in words.most_common(120):
        vocab.setdefault(w, len(vocab))
        for cut in range(2, len(w) - 1, 2):
            vocab.setdefault(w[:cut], len(vocab))
            vocab.setdefault("##" + w[cut:], len(vocab))
    return {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [added(i, t) for t, i in list(vocab.items())[:4]],
        "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "Lowercase"}]},
        "pre_tokenizer": {"type": "Whitespace"},
        "post_processor": template("[CLS]", "[SEP]", 2, 3),
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 12, "vocab": vocab},
    }


def bytelevel_gpt2():
    """GPT-2 style byte level: prefix space, the built-in split, contiguous digits."""
    table = byte_chars()
    words = collections.Counter()
    for w in re.findall(r" ?[A-Za-z]+| ?[0-9]+| ?[^\sA-Za-z0-9]+|\s+", " " + TRAINING):
        words[tuple(table[b] for b in w.encode())] += 1
    merges = learn_merges(words, 300)
    vocab = {table[b]: b for b in range(256)}
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab))
    eot = len(vocab)
    return {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [added(eot, "<|endoftext|>")],
        "normalizer": None,
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Digits", "individual_digits": False},
            {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True}]},
        "post_processor": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True,
                           "use_regex": True},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False,
                  "vocab": {**vocab, "<|endoftext|>": eot}, "merges": [[a, b] for a, b in merges]},
    }


def bytelevel_added():
    """Added tokens outside the byte alphabet next to byte-level pieces."""
    doc = bytelevel_gpt2()
    n = max(doc["model"]["vocab"].values()) + 1
    doc["added_tokens"] += [added(n, "<\uff5cend\u2581of\u2581sentence\uff5c>", special=True),
                            added(n + 1, "<\uff5cUser\uff5c>", special=False, normalized=True),
                            added(n + 2, "<\uff5cAssistant\uff5c>", special=False)]
    return doc


def clip_truncated_padded():
    """A file that truncates on the right and pads to a fixed length."""
    doc = clip_bpe()
    end = doc["added_tokens"][1]["id"]
    doc["truncation"] = {"direction": "Right", "max_length": 12, "strategy": "LongestFirst", "stride": 0}
    doc["padding"] = {"strategy": {"Fixed": 16}, "direction": "Right", "pad_to_multiple_of": None,
                      "pad_id": end, "pad_type_id": 0, "pad_token": "<|endoftext|>"}
    return doc


def flags_truncated_left(strategy="LongestFirst"):
    """Truncation from the left, padding on the left to a multiple of 8."""
    doc = bpe_added_flags()
    doc["truncation"] = {"direction": "Left", "max_length": 20, "strategy": strategy, "stride": 0}
    doc["padding"] = {"strategy": "BatchLongest", "direction": "Left", "pad_to_multiple_of": 8,
                      "pad_id": 0, "pad_type_id": 0, "pad_token": "<unk>"}
    return doc


def bert_wordpiece():
    """BERT's normalizer, pre-tokenizer and post-processor around WordPiece."""
    doc = wordpiece()
    doc["normalizer"] = {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                         "strip_accents": None, "lowercase": True}
    doc["pre_tokenizer"] = {"type": "BertPreTokenizer"}
    doc["post_processor"] = {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]}
    for c in "\u4f60\u597d\u4e16\u754c":
        doc["model"]["vocab"].setdefault(c, len(doc["model"]["vocab"]))
    return doc


def unigram_fallback():
    """Unigram with byte fallback, punctuation and delimiter splits, accents stripped."""
    doc = t5_unigram()
    vocab = doc["model"]["vocab"]
    vocab += [["<0x%02X>" % b, 0.0] for b in range(256)]
    doc["model"]["byte_fallback"] = True
    doc["normalizer"] = {"type": "Sequence", "normalizers": [{"type": "NFD"}, {"type": "StripAccents"},
                                                             {"type": "Strip", "strip_left": False,
                                                              "strip_right": True}]}
    doc["pre_tokenizer"] = {"type": "Sequence", "pretokenizers": [
        {"type": "CharDelimiterSplit", "delimiter": " "},
        {"type": "Punctuation", "behavior": "Isolated"},
        {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "never", "split": True}]}
    doc["decoder"] = {"type": "Sequence", "decoders": [
        {"type": "ByteFallback"}, {"type": "Fuse"},
        {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "never", "split": True}]}
    return doc


def main():
    write("clip_bpe", clip_bpe())
    write("t5_unigram", t5_unigram())
    write("t5_v1_1_xxl_form", t5_v1_1_xxl_form())
    write("bpe_added_flags", bpe_added_flags())
    write("bpe_metaspace", bpe_metaspace())
    write("split_behaviours", split_behaviours())
    write("wordpiece", wordpiece())
    write("bytelevel_gpt2", bytelevel_gpt2())
    write("bytelevel_added", bytelevel_added())
    write("bert_wordpiece", bert_wordpiece())
    write("clip_truncated_padded", clip_truncated_padded())
    write("flags_truncated_left", flags_truncated_left())
    write("flags_only_second", flags_truncated_left("OnlySecond"))
    write("unigram_fallback", unigram_fallback())


if __name__ == "__main__":
    main()
