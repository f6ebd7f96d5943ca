#!/usr/bin/env python3
"""Writes a text-only PDF of PAGES A4 pages, 50 lines each, in a standard font.

usage: make_pdf.py OUT.pdf PAGES
"""
import random
import sys

WORDS = ("the river light harbour stone window morning letter garden winter "
         "road quiet market bridge summer paper north evening field station").split()


def main():
    out, pages = sys.argv[1], int(sys.argv[2])
    rnd = random.Random(1)
    objs = {1: b"<< /Type /Catalog /Pages 2 0 R >>",
            3: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}
    kids = []
    for p in range(pages):
        lines = [" ".join(rnd.choice(WORDS) for _ in range(12)) for _ in range(50)]
        text = "BT /F1 10 Tf 14 TL 56 790 Td " + " ".join(f"({l}) '" for l in lines) + " ET"
        stream = text.encode()
        content, page = 4 + 2 * p, 5 + 2 * p
        objs[content] = b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream"
        objs[page] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] "
                      b"/Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % content)
        kids.append(page)
    objs[2] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join(f"{k} 0 R" for k in kids).encode(), pages)
    data = bytearray(b"%PDF-1.4\n")
    offsets = {}
    for n in sorted(objs):
        offsets[n] = len(data)
        data += b"%d 0 obj\n" % n + objs[n] + b"\nendobj\n"
    xref = len(data)
    count = max(objs) + 1
    data += b"xref\n0 %d\n0000000000 65535 f \n" % count
    for n in range(1, count):
        data += b"%010d 00000 n \n" % offsets[n]
    data += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (count, xref)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
