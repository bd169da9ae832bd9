#!/usr/bin/python3
"""Reference outputs of the image tools, computed here without the program.

Run with /usr/bin/python3 (Debian's numpy and OpenCV):
    /usr/bin/python3 tools/image/make_tool_references.py app/tests/data/image_tools

Writes small input PNGs and, for each tool, the PNG it must produce:
- rotate and invert by OpenCV (cv2.rotate, cv2.bitwise_not);
- luma, blur, Canny edges and the resampling filters by plain numpy,
  following the arithmetic the tools define (float32 blur passes clamped
  and truncated, integer Sobel gradients, float64 resampling weights).
"""
import math
import os
import sys

import cv2
import numpy as np


def write_rgb(path, rgb):
    assert cv2.imwrite(path, np.ascontiguousarray(rgb[..., ::-1]))


def write_rgba(path, rgba):
    assert cv2.imwrite(path, np.ascontiguousarray(rgba[..., [2, 1, 0, 3]]))


def write_grey(path, grey):
    assert cv2.imwrite(path, grey)


def make_input(w, h, seed):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    img = np.zeros((h, w, 3), np.float64)
    img[..., 0] = 255.0 * x / (w - 1)
    img[..., 1] = 255.0 * y / (h - 1)
    img[..., 2] = 128 + 100 * np.sin(x / 3.0) * np.cos(y / 4.0)
    img[h // 4: h // 2, w // 3: 2 * w // 3] = (250, 240, 10)
    for i in range(min(w, h)):
        img[i, i] = (0, 0, 0)
    img += rng.normal(0, 6, img.shape)
    return np.clip(np.rint(img), 0, 255).astype(np.uint8)


def luma(rgb):
    f = rgb.astype(np.float64)
    return np.clip(np.rint(0.2126 * f[..., 0] + 0.7152 * f[..., 1] + 0.0722 * f[..., 2]), 0, 255).astype(np.uint8)


def kernel(sigma):
    s = float(np.float32(sigma))
    r = math.ceil(2.0 * s)
    w = [math.exp(-(i * i) / (2.0 * s * s)) for i in range(-r, r + 1)]
    total = 0.0
    for v in w:
        total += v
    return np.array([v / total for v in w], dtype=np.float32)


def blur_pass(img, k, axis):
    r = len(k) // 2
    n = img.shape[axis]
    src = img.astype(np.float32)
    acc = np.zeros(img.shape, np.float32)
    for i in range(len(k)):
        idx = np.clip(np.arange(n) + i - r, 0, n - 1)
        acc = acc + k[i] * np.take(src, idx, axis=axis)
    return np.clip(acc, 0, 255).astype(np.uint8)


def blur(img, sigma):
    k = kernel(sigma)
    return blur_pass(blur_pass(img, k, 1), k, 0)


TAN22 = 13573


def canny(grey, sigma=1.4, low=1.0, high=128.0):
    s = blur(grey, sigma).astype(np.int64)
    h, w = s.shape
    p = np.pad(s, 1, mode="edge")

    def at(dx, dy):
        return p[1 + dy: 1 + dy + h, 1 + dx: 1 + dx + w]

    gx = at(1, -1) + 2 * at(1, 0) + at(1, 1) - at(-1, -1) - 2 * at(-1, 0) - at(-1, 1)
    gy = at(-1, 1) + 2 * at(0, 1) + at(1, 1) - at(-1, -1) - 2 * at(0, -1) - at(1, -1)
    mag = gx * gx + gy * gy
    behind = {0: (-1, 0), 1: (0, -1), 2: (-1, -1), 3: (1, -1)}

    def m(x, y):
        return 0 if x < 0 or y < 0 or x >= w or y >= h else int(mag[y, x])

    mark = np.zeros((h, w), np.uint8)
    strong = []
    for y in range(h):
        for x in range(w):
            v = int(mag[y, x])
            if v < low * low:
                continue
            ax, ay = abs(int(gx[y, x])), abs(int(gy[y, x]))
            t22 = ax * TAN22
            t67 = t22 + (ax << 16)
            if (ay << 15) < t22:
                d = 0
            elif (ay << 15) > t67:
                d = 1
            else:
                d = 2 if (gx[y, x] < 0) == (gy[y, x] < 0) else 3
            dx, dy = behind[d]
            if not (v > m(x + dx, y + dy) and v >= m(x - dx, y - dy)):
                continue
            if v >= high * high:
                mark[y, x] = 2
                strong.append((x, y))
            else:
                mark[y, x] = 1
    while strong:
        x, y = strong.pop()
        for dy in (-1, 0, 1):
            for dx in (-1, 0, 1):
                nx, ny = x + dx, y + dy
                if 0 <= nx < w and 0 <= ny < h and mark[ny, nx] == 1:
                    mark[ny, nx] = 2
                    strong.append((nx, ny))
    return np.where(mark == 2, 255, 0).astype(np.uint8)


def sinc(x):
    return 1.0 if x == 0 else math.sin(math.pi * x) / (math.pi * x)


FILTERS = {
    "Triangle": (1.0, lambda x: max(0.0, 1.0 - abs(x))),
    "CatmullRom": (2.0, lambda x: (9 * abs(x) ** 3 - 15 * x * x + 6) / 6 if abs(x) < 1
                   else ((-3 * abs(x) ** 3 + 15 * x * x - 24 * abs(x) + 12) / 6 if abs(x) < 2 else 0.0)),
    "Gaussian": (3.0, lambda x: math.exp(-2 * x * x) / math.sqrt(math.pi / 2)),
    "Lanczos3": (3.0, lambda x: sinc(x) * sinc(x / 3) if abs(x) < 3 else 0.0),
}


def weights(n, m, name):
    sup, f = FILTERS[name]
    ratio = n / m
    scale = max(ratio, 1.0)
    reach = sup * scale
    mat = np.zeros((m, n))
    for o in range(m):
        c = (o + 0.5) * ratio
        left = min(max(math.floor(c - reach), 0), n - 1)
        right = min(max(math.ceil(c + reach), left + 1), n)
        ws = [f((i + 0.5 - c) / scale) for i in range(left, right)]
        total = sum(ws)
        for i, v in zip(range(left, right), ws):
            mat[o, i] = v / total
    return mat


def resize(rgb, w, h, name):
    f = rgb.astype(np.float64)
    wx = weights(rgb.shape[1], w, name)
    wy = weights(rgb.shape[0], h, name)
    mid = np.einsum("xi,yic->yxc", wx, f)
    out = np.einsum("yi,ixc->yxc", wy, mid)
    return np.clip(np.rint(out), 0, 255).astype(np.uint8)


def nearest(rgb, w, h):
    H, W = rgb.shape[:2]
    xs = np.minimum((2 * np.arange(w) + 1) * W // (2 * w), W - 1)
    ys = np.minimum((2 * np.arange(h) + 1) * H // (2 * h), H - 1)
    return rgb[ys][:, xs]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    src = make_input(37, 23, 7)
    write_rgb(os.path.join(out, "scene.png"), src)
    alpha = np.zeros((23, 37, 4), np.uint8)
    alpha[..., :3] = src
    alpha[..., 3] = np.arange(37, dtype=np.uint8)[None, :] * 7
    write_rgba(os.path.join(out, "scene-alpha.png"), alpha)

    write_rgb(os.path.join(out, "ref-rotate.png"), cv2.rotate(src, cv2.ROTATE_90_CLOCKWISE))
    write_rgb(os.path.join(out, "ref-invert.png"), cv2.bitwise_not(src))
    write_grey(os.path.join(out, "ref-luma.png"), luma(src))
    for sigma in ("1", "2.3"):
        write_rgb(os.path.join(out, f"ref-blur-{sigma}.png"), blur(src, float(sigma)))
    write_grey(os.path.join(out, "ref-edge.png"), canny(luma(src)))
    for name in FILTERS:
        write_rgb(os.path.join(out, f"ref-{name}-20x31.png"), resize(src, 20, 31, name))
        write_rgb(os.path.join(out, f"ref-{name}-74x11.png"), resize(src, 74, 11, name))
    write_rgb(os.path.join(out, "ref-Nearest-20x31.png"), nearest(src, 20, 31))
    write_rgb(os.path.join(out, "ref-Nearest-74x11.png"), nearest(src, 74, 11))


if __name__ == "__main__":
    main()
