#!/usr/bin/env python3
"""Writes a random-weight chat model large enough that compute dominates a
generation, using the test-model generator with bigger dimensions. Every
matrix is stored as F16 (the test generator keeps small ones in F32).

usage: make_bench_model.py VOCAB_GGUF OUT_GGUF [N_EMBD N_LAYER N_FF]
"""
import os
import sys
import types

import gguf
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "models"))
import make_models  # noqa: E402


class F16Writer(gguf.GGUFWriter):
    def add_tensor(self, name, tensor, *args, **kwargs):
        if tensor.ndim == 2 and tensor.dtype == np.float32:
            tensor = tensor.astype(np.float16)
        return super().add_tensor(name, tensor, *args, **kwargs)


def main():
    vocab, out = sys.argv[1], sys.argv[2]
    dims = [int(v) for v in sys.argv[3:6]] or [1024, 16, 2816]
    make_models.N_EMBD, make_models.N_LAYER, make_models.N_FF = dims
    make_models.N_HEAD = dims[0] // 64
    make_models.gguf = types.SimpleNamespace(**{k: getattr(gguf, k) for k in dir(gguf) if not k.startswith("__")})
    make_models.gguf.GGUFWriter = F16Writer
    tok, n_vocab, eos = make_models.read_tokenizer(vocab)
    tmp = out + ".part"
    make_models.write_text_model(tmp, tok, n_vocab, eos, ends=False, template=make_models.CHATML)
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
