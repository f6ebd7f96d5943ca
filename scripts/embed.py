#!/usr/bin/env python3
"""Writes an assembly file that pulls every page, static file and vendored
front-end file into the program with .incbin, and a C++ table that names them."""
import os
import sys

root, node_modules, out_s, out_cpp, out_deps = sys.argv[1:6]
entries = []  # (name inside the program, absolute source path)
for top in ("pages", "static"):
    base = os.path.join(root, top)
    for d, _, files in os.walk(base):
        for f in sorted(files):
            p = os.path.join(d, f)
            rel = os.path.relpath(p, root)
            if rel == os.path.join("static", "vendor.txt"):
                continue
            entries.append((rel.replace(os.sep, "/"), p))
with open(os.path.join(root, "static", "vendor.txt")) as fh:
    for line in fh:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        dst, src = line.split()
        p = os.path.join(node_modules, src)
        if not os.path.isfile(p):
            sys.exit(f"embed: missing {p}; run the set-up step (npm ci) first")
        entries.append(("static/" + dst, p))
entries.sort()

with open(out_s, "w") as s:
    s.write('.section .rodata\n')
    for i, (_, p) in enumerate(entries):
        s.write(f'.balign 16\n.global zaru_asset_{i}\nzaru_asset_{i}:\n.incbin "{p}"\n')
        s.write(f'.global zaru_asset_{i}_end\nzaru_asset_{i}_end:\n.byte 0\n')
    s.write('.section .note.GNU-stack,"",@progbits\n')

with open(out_cpp, "w") as c:
    c.write('#include "util/assets/assets.h"\n\nextern "C" {\n')
    for i in range(len(entries)):
        c.write(f"extern const char zaru_asset_{i}[];\nextern const char zaru_asset_{i}_end[];\n")
    c.write('}\n\nnamespace assets {\nextern const Entry kEntries[] = {\n')
    for i, (name, _) in enumerate(entries):
        c.write(f'  {{"{name}", {{zaru_asset_{i}, static_cast<size_t>(zaru_asset_{i}_end - zaru_asset_{i})}}}},\n')
    c.write('};\nextern const size_t kEntryCount = sizeof(kEntries) / sizeof(kEntries[0]);\n}  // namespace assets\n')

with open(out_deps, "w") as d:
    d.write("\n".join(p for _, p in entries) + "\n")
