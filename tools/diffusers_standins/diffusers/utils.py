"""The stand-in's file writers: a real PNG (zlib-compressed RGB rows), a
small real MP4 (ftyp, moov with a video track of the frame size, mdat), and
a file that is neither."""

import os
import struct
import zlib


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def write_png(path, width, height, rgb):
    row = b"\x00" + bytes(rgb) * width
    raw = row * height
    data = b"\x89PNG\r\n\x1a\n"
    data += _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    data += _chunk(b"IDAT", zlib.compress(raw))
    data += _chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def _box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def write_mp4(path, width, height, frame_count, fps):
    duration = max(1, frame_count) * 1000 // max(1, fps)
    ftyp = _box(b"ftyp", b"isom" + struct.pack(">I", 512) + b"isomiso2mp41")
    matrix = struct.pack(">9I", 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)
    mvhd = _box(b"mvhd", struct.pack(">IIIII", 0, 0, 0, 1000, duration) + struct.pack(">IH", 0x10000, 0x100)
                + b"\x00" * 10 + matrix + b"\x00" * 24 + struct.pack(">I", 2))
    tkhd = _box(b"tkhd", struct.pack(">IIIIII", 7, 0, 0, 1, 0, duration) + b"\x00" * 8
                + struct.pack(">HHHH", 0, 0, 0, 0) + matrix + struct.pack(">II", width << 16, height << 16))
    trak = _box(b"trak", tkhd)
    moov = _box(b"moov", mvhd + trak)
    mdat = _box(b"mdat", os.urandom(16) * max(1, frame_count))
    with open(path, "wb") as f:
        f.write(ftyp + moov + mdat)


def write_not_media(path):
    # Some bytes, but neither a PNG nor an MP4 (a broken encoder's output).
    with open(path, "wb") as f:
        f.write(b"this is not an image\n")


def export_to_video(frames, path, fps=16):
    if os.environ.get("QIRO_STANDIN_NO_OUTPUT") == "1":
        return path
    if os.environ.get("QIRO_STANDIN_BAD_OUTPUT") == "1":
        write_not_media(path)
        return path
    first = frames[0]
    write_mp4(path, first.width, first.height, len(frames), fps)
    return path


def load_image(path):
    raise FileNotFoundError(path)
