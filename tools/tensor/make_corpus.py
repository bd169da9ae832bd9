#!/usr/bin/env python3
"""Writes the seed files of the safetensors and GGUF fuzz corpora."""
import json
import os
import struct

root = os.path.join(os.path.dirname(__file__), "..", "..", "platform", "tensor", "tests", "corpus")


def safetensors(entries, metadata=None):
    header, data = {}, b""
    if metadata:
        header["__metadata__"] = metadata
    for name, (dtype, shape, payload) in entries.items():
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [len(data), len(data) + len(payload)]}
        data += payload
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text + data


def gguf_str(s):
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


def gguf(version, kvs, tensors, alignment=32):
    out = struct.pack("<IIQQ", 0x46554747, version, len(tensors), len(kvs))
    for key, vtype, payload in kvs:
        out += gguf_str(key) + struct.pack("<I", vtype) + payload
    offset, blobs = 0, []
    for name, ne, ggml_type, blob in tensors:
        out += gguf_str(name) + struct.pack("<I", len(ne)) + b"".join(struct.pack("<Q", n) for n in ne)
        out += struct.pack("<IQ", ggml_type, offset)
        blob += b"\0" * (-len(blob) % alignment)
        blobs.append(blob)
        offset += len(blob)
    out += b"\0" * (-len(out) % alignment)
    return out + b"".join(blobs)


def write(sub, name, data):
    os.makedirs(os.path.join(root, sub), exist_ok=True)
    with open(os.path.join(root, sub, name), "wb") as f:
        f.write(data)


write("safetensors", "two.safetensors", safetensors({
    "a.weight": ("F32", [2, 2], struct.pack("<4f", 1, 2, 3, 4)),
    "b": ("BF16", [3], b"\x80\x3f" * 3),
    "ids": ("I64", [1], struct.pack("<q", 7)),
}, {"format": "pt"}))
write("safetensors", "empty.safetensors", safetensors({}))
write("safetensors", "escapes.safetensors", safetensors({"k\u00e9\\\"y": ("U8", [0], b"")}))
# Members the format does not use are skipped; zero-size tensors share offsets.
extra_header = (b'{"__metadata__":{"a":"b"},"e":{"dtype":"U8","shape":[0],"data_offsets":[0,0],'
                b'"x":[1,{"y":null},true,-2.5e3]},"t":{"data_offsets":[0,2],"shape":[2],"dtype":"U8"}}')
extra_header += b" " * (-len(extra_header) % 8)
write("safetensors", "extra.safetensors", struct.pack("<Q", len(extra_header)) + extra_header + b"\x01\x02")

q8_row = struct.pack("<H", 0x3C00) + bytes(range(32))
q4k_block = struct.pack("<HH", 0x3C00, 0x3800) + bytes(12) + bytes(range(128))
kv = [
    ("general.name", 8, gguf_str("seed")),
    ("arr", 9, struct.pack("<IQ", 5, 3) + struct.pack("<3i", 1, -2, 3)),
    ("strs", 9, struct.pack("<IQ", 8, 2) + gguf_str("a") + gguf_str("bc")),
    ("f", 6, struct.pack("<f", 0.5)),
    ("b", 7, b"\x01"),
]
write("gguf", "v3.gguf", gguf(3, kv, [("w", [32, 2], 8, q8_row * 2), ("k", [256], 12, q4k_block),
                                     ("f", [3], 0, struct.pack("<3f", 1, 2, 3))]))
write("gguf", "v2.gguf", gguf(2, kv[:1], [("h", [4], 1, struct.pack("<4H", 0x3C00, 0, 0x4000, 0))]))
arrays = [
    ("u8s", 9, struct.pack("<IQ", 0, 4) + bytes([1, 2, 3, 4])),
    ("bools", 9, struct.pack("<IQ", 7, 2) + bytes([0, 1])),
    ("nested", 9, struct.pack("<IQ", 9, 2) + struct.pack("<IQ", 8, 1) + gguf_str("x") + struct.pack("<IQ", 6, 1) + struct.pack("<f", 1.5)),
]
write("gguf", "arrays.gguf", gguf(3, arrays, [("a", [4], 0, struct.pack("<4f", 1, 2, 3, 4)), ("b", [0], 0, b"")]))
write("gguf", "aligned64.gguf", gguf(3, [("general.alignment", 4, struct.pack("<I", 64))],
                                     [("w", [32], 2, struct.pack("<H", 0x3C00) + bytes(16))], alignment=64))
