"""Turns the frame buffer file of Xvfb -fbdir (an XWD image, 24 or 32 bits
per pixel) into a PNG, with Python's standard library only."""
import struct
import sys
import zlib


def read_xwd(data):
    """(width, height, rows of RGB bytes) of an XWD image in ZPixmap form."""
    fields = struct.unpack('>25I', data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[14], fields[15], fields[16]
    ncolors = fields[19]
    offset = header_size + ncolors * 12
    step = bits_per_pixel // 8
    fmt = ('<' if byte_order == 0 else '>') + ('I' if step == 4 else 'I')

    def shift(mask):
        return (mask & -mask).bit_length() - 1

    rs, gs, bs = shift(red_mask), shift(green_mask), shift(blue_mask)
    rows = []
    for y in range(height):
        line = data[offset + y * bytes_per_line: offset + y * bytes_per_line + width * step]
        out = bytearray(width * 3)
        for x in range(width):
            px = line[x * step: x * step + step]
            if step == 3:
                px += b'\0'
            (v,) = struct.unpack(fmt, px)
            out[x * 3] = (v & red_mask) >> rs
            out[x * 3 + 1] = (v & green_mask) >> gs
            out[x * 3 + 2] = (v & blue_mask) >> bs
        rows.append(bytes(out))
    return width, height, rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body) & 0xffffffff)

    raw = b''.join(b'\0' + r for r in rows)
    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n')
        f.write(chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b'IDAT', zlib.compress(raw, 6)))
        f.write(chunk(b'IEND', b''))


if __name__ == '__main__':
    with open(sys.argv[1], 'rb') as f:
        w, h, rows = read_xwd(f.read())
    write_png(sys.argv[2], w, h, rows)
