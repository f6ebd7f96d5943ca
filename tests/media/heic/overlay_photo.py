#!/usr/bin/env python3
# overlay_photo.py <heif-enc output> <result> <side>: the photo's coded image
# as the only layer of an overlay ("iovl") item whose canvas is side x side,
# while the item still declares the layer's own size. A few hundred bytes
# that ask a decoder for side^2 pixels of memory.
import struct, sys
src, dst, side = sys.argv[1], sys.argv[2], int(sys.argv[3])
d = open(src, 'rb').read()

def children(b, off, end):
    out = {}
    while off < end:
        size, typ = struct.unpack('>I4s', b[off:off + 8])
        out.setdefault(typ.decode(), []).append(b[off:off + size])
        off += size
    return out

top = children(d, 0, len(d))
meta = top['meta'][0]
m = children(meta, 12, len(meta))
ipco_box = children(m['iprp'][0], 8, len(m['iprp'][0]))['ipco'][0]
props = children(ipco_box, 8, len(ipco_box))
iloc = m['iloc'][0]
# heif-enc writes iloc v0, 4-byte sizes with a base offset, one extent
base, = struct.unpack('>I', iloc[20:24])
ext_off, len1 = struct.unpack('>II', iloc[-8:])
off1 = base + ext_off
coded = d[off1:off1 + len1]

def box(t, payload): return struct.pack('>I4s', 8 + len(payload), t.encode()) + payload
def full(t, v, f, payload): return box(t, struct.pack('>I', (v << 24) | f) + payload)

overlay = struct.pack('>BB', 0, 1) + struct.pack('>4H', 0, 0, 0, 65535) + struct.pack('>II', side, side) + struct.pack('>ii', 0, 0)
infe1 = full('infe', 2, 0, struct.pack('>HH', 1, 0) + b'hvc1' + b'\0')
infe2 = full('infe', 2, 0, struct.pack('>HH', 2, 0) + b'iovl' + b'\0')
iinf = full('iinf', 0, 0, struct.pack('>H', 2) + infe1 + infe2)
iref = full('iref', 0, 0, box('dimg', struct.pack('>HHH', 2, 1, 1)))
ispe_small = full('ispe', 0, 0, struct.pack('>II', 64, 64))
ipco = box('ipco', props['hvcC'][0] + props['ispe'][0] + props['pixi'][0] + ispe_small)
ipma = full('ipma', 0, 0, struct.pack('>I', 2) + struct.pack('>HB', 1, 3) + bytes([0x81, 0x02, 0x03]) +
            struct.pack('>HB', 2, 1) + bytes([0x04]))
iprp = box('iprp', ipco + ipma)
pitm = full('pitm', 0, 0, struct.pack('>H', 2))

def build(o1, o2):
    iloc = full('iloc', 0, 0, bytes([0x44, 0x00]) + struct.pack('>H', 2) +
                struct.pack('>HHHII', 1, 0, 1, o1, len(coded)) + struct.pack('>HHHII', 2, 0, 1, o2, len(overlay)))
    meta = full('meta', 0, 0, m['hdlr'][0] + pitm + iloc + iinf + iref + iprp)
    return top['ftyp'][0] + meta

head = build(0, 0)
mdat_start = len(head) + 8
head = build(mdat_start, mdat_start + len(coded))
open(dst, 'wb').write(head + box('mdat', coded + overlay))
