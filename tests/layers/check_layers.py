#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer.

Layers, lowest first: a file may include headers of its own layer and of the
layers below it. Within a layer, the modules' CMake dependencies keep order.
"""
import pathlib, re, sys

LAYERS = ['core', 'util', 'media', 'engine', 'capabilities', 'app', 'web', 'desktop']
src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else 'src')
include = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
bad = []
for f in sorted(src.rglob('*')):
    if f.suffix not in ('.h', '.cpp', '.c') or f.parent == src:
        continue
    own = f.relative_to(src).parts[0]
    for m in include.finditer(f.read_text(encoding='utf-8')):
        top = m.group(1).split('/')[0]
        if top in LAYERS and LAYERS.index(top) > LAYERS.index(own):
            bad.append(f'{f.relative_to(src)}: includes {m.group(1)} ({top} is above {own})')
print('\n'.join(bad) if bad else f'layers in order: {" < ".join(LAYERS)}')
sys.exit(1 if bad else 0)
