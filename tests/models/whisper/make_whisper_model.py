#!/usr/bin/env python3
"""Writes a tiny whisper.cpp model (the legacy ggml file format) for tests.

The file has the shape whisper.cpp's loader expects from a multilingual model
(51865 tokens, 1500 audio positions, 80 mel bands) with every other dimension
as small as it will take, so whisper_full runs the real encoder, language
detection and beam search in a fraction of a second per 30-second chunk.

Flavours:
  chatty  random weights: the decoder never picks end-of-text on its own and
          writes words until the 64-token text context is full;
  mute    the last decoder layer norm maps everything onto one direction that
          favours the empty-text token first and end-of-text next, so every
          chunk decodes to nothing and no segment is produced.

usage: make_whisper_model.py {chatty|mute} OUT_FILE
"""
import struct
import sys

import numpy as np

MAGIC = 0x67676D6C
N_VOCAB = 51865          # multilingual: end-of-text is 50257, specials follow
N_TEXT_TOKENS = 50257    # written to the file; the loader adds the specials
N_AUDIO_CTX = 1500
N_MELS = 80
N_FFT_BINS = 201
N_STATE = 64
N_HEAD = 2
N_TEXT_CTX = 64
N_LAYER = 1              # two text layers would need the 51866-token vocabulary
EMPTY_TOKEN = 50256
EOT = 50257
SPACE_TOKEN = 220


def vocab_texts():
    words = []
    for i in range(N_TEXT_TOKENS):
        if i == SPACE_TOKEN:
            words.append(b" ")
        elif i == EMPTY_TOKEN:
            words.append(b"")
        else:
            words.append((" w%d" % i).encode())
    return words


class Writer:
    def __init__(self, f, rng, scale=0.05):
        self.f, self.rng, self.scale = f, rng, scale

    def i32(self, *vals):
        self.f.write(struct.pack("<%di" % len(vals), *vals))

    def tensor(self, name, ne, data=None):
        n = int(np.prod(ne))
        if data is None:
            data = self.rng.standard_normal(n).astype(np.float32) * self.scale
        data = np.asarray(data, dtype=np.float32).reshape(-1)
        assert data.size == n, name
        raw = name.encode()
        self.i32(len(ne), len(raw), 0)  # type 0: f32
        self.i32(*ne)
        self.f.write(raw)
        self.f.write(data.tobytes())


def ones(n):
    return np.ones(n, dtype=np.float32)


def zeros(n):
    return np.zeros(n, dtype=np.float32)


def block(w, prefix, cross):
    s = N_STATE
    for part in ("attn",) + (("cross_attn",) if cross else ()):
        w.tensor("%s.%s_ln.weight" % (prefix, part), [s], ones(s))
        w.tensor("%s.%s_ln.bias" % (prefix, part), [s], zeros(s))
        w.tensor("%s.%s.query.weight" % (prefix, part), [s, s])
        w.tensor("%s.%s.query.bias" % (prefix, part), [s], zeros(s))
        w.tensor("%s.%s.key.weight" % (prefix, part), [s, s])
        w.tensor("%s.%s.value.weight" % (prefix, part), [s, s])
        w.tensor("%s.%s.value.bias" % (prefix, part), [s], zeros(s))
        w.tensor("%s.%s.out.weight" % (prefix, part), [s, s])
        w.tensor("%s.%s.out.bias" % (prefix, part), [s], zeros(s))
    w.tensor(prefix + ".mlp_ln.weight", [s], ones(s))
    w.tensor(prefix + ".mlp_ln.bias", [s], zeros(s))
    w.tensor(prefix + ".mlp.0.weight", [s, 4 * s])
    w.tensor(prefix + ".mlp.0.bias", [4 * s], zeros(4 * s))
    w.tensor(prefix + ".mlp.2.weight", [4 * s, s])
    w.tensor(prefix + ".mlp.2.bias", [s], zeros(s))


def write(path, flavour):
    rng = np.random.default_rng(7)
    s = N_STATE
    with open(path, "wb") as f:
        w = Writer(f, rng)
        f.write(struct.pack("<I", MAGIC))
        w.i32(N_VOCAB, N_AUDIO_CTX, s, N_HEAD, N_LAYER, N_TEXT_CTX, s, N_HEAD, N_LAYER, N_MELS, 0)
        w.i32(N_MELS, N_FFT_BINS)
        f.write((np.abs(rng.standard_normal(N_MELS * N_FFT_BINS)) * 0.01).astype(np.float32).tobytes())
        words = vocab_texts()
        w.i32(len(words))
        for t in words:
            f.write(struct.pack("<I", len(t)))
            f.write(t)

        w.tensor("encoder.positional_embedding", [s, N_AUDIO_CTX])
        w.tensor("encoder.conv1.weight", [3, N_MELS, s])
        w.tensor("encoder.conv1.bias", [1, s], zeros(s))
        w.tensor("encoder.conv2.weight", [3, s, s])
        w.tensor("encoder.conv2.bias", [1, s], zeros(s))
        for i in range(N_LAYER):
            block(w, "encoder.blocks.%d" % i, cross=False)
        w.tensor("encoder.ln_post.weight", [s], ones(s))
        w.tensor("encoder.ln_post.bias", [s], zeros(s))

        w.tensor("decoder.positional_embedding", [s, N_TEXT_CTX])
        # Rows of the token embedding double as the output projection.
        emb = rng.standard_normal((N_VOCAB, s)).astype(np.float32) * w.scale
        if flavour == "mute":
            direction = np.ones(s, dtype=np.float32) / np.sqrt(s)
            emb[EOT] = direction * 40.0
            emb[EMPTY_TOKEN] = direction * 20.0
            ln_w, ln_b = zeros(s), direction
        else:
            ln_w, ln_b = ones(s), zeros(s)
        w.tensor("decoder.token_embedding.weight", [s, N_VOCAB], emb)
        for i in range(N_LAYER):
            block(w, "decoder.blocks.%d" % i, cross=True)
        w.tensor("decoder.ln.weight", [s], ln_w)
        w.tensor("decoder.ln.bias", [s], ln_b)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("chatty", "mute"):
        sys.exit(__doc__)
    write(sys.argv[2], sys.argv[1])
