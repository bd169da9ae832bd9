#!/usr/bin/env python3
"""Writes the seed corpora of the PNG and MP4 metadata fuzz targets.

Usage: make_metadata_corpus.py CORE_TESTS_DIR
"""
import struct
import sys
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body))


def png(width, height, depth, colour, rows, extra=(), interlace=0):
    ihdr = struct.pack('>IIBBBBB', width, height, depth, colour, 0, 0, interlace)
    raw = b''.join(b'\0' + r for r in rows)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + b''.join(extra) +
            chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))


def ztxt(keyword, text):
    return chunk(b'zTXt', keyword + b'\0\0' + zlib.compress(text))


def box(kind, payload):
    return struct.pack('>I', 8 + len(payload)) + kind + payload


def main():
    root = sys.argv[1]
    record = b'{"id":"seed","status":"DONE","seed":7}'
    listed = ('[' + ','.join(str(b) for b in record) + ']').encode()
    seeds = {
        'rgb.png': png(2, 2, 8, 2, [b'\x10' * 6, b'\x20' * 6]),
        'record.png': png(2, 1, 8, 2, [b'\x01' * 6], [ztxt(b'zenthorval', listed)]),
        'palette.png': png(3, 1, 4, 3, [b'\x12\x30'], [chunk(b'PLTE', b'\0\0\0\xff\0\0\0\xff\0\0\0\xff'),
                                                         chunk(b'tRNS', b'\x80')]),
        'grey16.png': png(1, 2, 16, 0, [b'\x12\x34', b'\xab\xcd'], [ztxt(b'Comment', b'hello')]),
    }
    for name, data in seeds.items():
        open('%s/corpus/png_metadata/%s' % (root, name), 'wb').write(data)
    mp4 = {
        'plain.mp4': box(b'ftyp', b'isom\0\0\2\0') + box(b'moov', b'm' * 12) + box(b'mdat', b'd' * 9),
        'record.mp4': box(b'ftyp', b'isom') + box(b'JSNX', record) + box(b'mdat', b'xy'),
        'large.mp4': struct.pack('>I4sQ', 1, b'mdat', 20) + b'abcd' + box(b'JSNX', record),
        'to_end.mp4': box(b'ftyp', b'isom') + struct.pack('>I4s', 0, b'mdat') + b'zzzz',
    }
    for name, data in mp4.items():
        open('%s/corpus/mp4_metadata/%s' % (root, name), 'wb').write(data)


if __name__ == '__main__':
    main()
