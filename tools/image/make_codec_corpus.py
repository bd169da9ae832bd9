#!/usr/bin/python3
"""Seed corpus of the image codec fuzz target: one small file per format.

    /usr/bin/python3 tools/image/make_codec_corpus.py platform/image/tests/corpus/image_codecs

PNG, JPEG, WebP, TIFF and OpenEXR come from OpenCV's writers; the GIF is
assembled byte by byte (2 x 2, four colours, one frame, transparency).
"""
import os
import sys

os.environ["OPENCV_IO_ENABLE_OPENEXR"] = "1"
import cv2  # noqa: E402
import numpy as np  # noqa: E402


def gif_2x2():
    header = b"GIF89a" + (2).to_bytes(2, "little") + (2).to_bytes(2, "little") + bytes([0x81, 0, 0])
    palette = bytes([0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255])
    gce = bytes([0x21, 0xF9, 4, 1, 0, 0, 3, 0])
    desc = bytes([0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0])
    # LZW, minimum code size 2: clear (4), 0, 1, 2, 3, end (5), packed
    # least significant bit first with 3-bit codes.
    codes = [4, 0, 1, 2, 3, 5]
    bits = 0
    nbits = 0
    out = bytearray()
    for c in codes:
        bits |= c << nbits
        nbits += 3
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    if nbits:
        out.append(bits & 0xFF)
    data = bytes([2, len(out)]) + bytes(out) + b"\x00"
    return header + palette + gce + desc + data + b";"


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    y, x = np.mgrid[0:6, 0:5]
    bgr = np.dstack([x * 50, y * 40, (x + y) * 20]).astype(np.uint8)
    bgra = np.dstack([bgr, np.full((6, 5), 200, np.uint8)])
    cv2.imwrite(os.path.join(out, "rgb.png"), bgr)
    cv2.imwrite(os.path.join(out, "rgba.png"), bgra)
    cv2.imwrite(os.path.join(out, "grey.png"), bgr[..., 0])
    cv2.imwrite(os.path.join(out, "rgb.jpg"), bgr)
    cv2.imwrite(os.path.join(out, "rgb.webp"), bgr, [cv2.IMWRITE_WEBP_QUALITY, 101])
    cv2.imwrite(os.path.join(out, "rgba.tif"), bgra)
    cv2.imwrite(os.path.join(out, "grey16.tif"), (bgr[..., 0].astype(np.uint16) * 257))
    cv2.imwrite(os.path.join(out, "rgb.exr"), bgr.astype(np.float32) / 255.0)
    with open(os.path.join(out, "four.gif"), "wb") as f:
        f.write(gif_2x2())


if __name__ == "__main__":
    main()
