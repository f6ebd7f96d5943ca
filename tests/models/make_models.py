#!/usr/bin/env python3
"""Writes tiny GGUF models with random weights for the tests.

Text models copy a real tokenizer from a vocab-only GGUF and come in flavours
that fix how an answer ends: "end" models put a large positive weight on the
end-of-generation row of the output matrix along a direction that every token
embedding shares, so the first sampled token ends the answer; "never" models
put a large negative weight there, so the answer runs until the budget is
spent. The projector is a small llava-style "mlp" clip model.

usage: make_models.py VOCAB_GGUF OUT_DIR
"""
import os
import sys

import numpy as np
import gguf

N_EMBD = 128          # Q8_0 caches need a head width that is a multiple of 32
N_HEAD = 4
N_FF = 256
N_LAYER = 1
N_CTX_TRAIN = 32768
EOG_WEIGHT = 3.0      # per element; the shared direction sums it to about +-100
ATTN_GAIN = 3.0       # sharp attention, so answers depend on the whole context

CHATML = (
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}"
)

# vision tower of the projector
V_IMAGE = 32
V_PATCH = 8
V_EMBD = 64
V_FF = 96
V_HEAD = 4
V_HIDDEN = 128


def read_tokenizer(path):
    r = gguf.GGUFReader(path)
    out = []
    for name, field in r.fields.items():
        if not name.startswith("tokenizer."):
            continue
        vtype = field.types[0]
        if vtype == gguf.GGUFValueType.ARRAY:
            sub = field.types[-1]
            out.append((name, field.contents(), vtype, sub))
        else:
            out.append((name, field.contents(), vtype, None))
    eog = [v for (k, v, _, _) in out if k == "tokenizer.ggml.eos_token_id"]
    n_vocab = next(len(v) for (k, v, _, _) in out if k == "tokenizer.ggml.tokens")
    return out, n_vocab, eog[0] if eog else 2


def write_text_model(path, tok, n_vocab, eos, *, ends, template, arch="llama", seed=1):
    rng = np.random.default_rng(seed)
    w = gguf.GGUFWriter(path, arch)
    w.add_name("tiny-" + arch)
    w.add_block_count(N_LAYER)
    w.add_context_length(N_CTX_TRAIN)
    w.add_embedding_length(N_EMBD)
    w.add_feed_forward_length(N_FF)
    w.add_head_count(N_HEAD)
    w.add_head_count_kv(N_HEAD)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_rope_dimension_count(N_EMBD // N_HEAD)
    w.add_vocab_size(n_vocab)
    w.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    for name, value, vtype, sub in tok:
        if name == "tokenizer.chat_template":
            continue
        w.add_key_value(name, value, vtype, sub)
    if template:
        w.add_chat_template(template)

    def rnd(*shape, scale):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    # every embedding carries the same direction, so every hidden state does too
    embd = rnd(n_vocab, N_EMBD, scale=1.0) + 1.0
    out = rnd(n_vocab, N_EMBD, scale=0.1)
    out[eos, :] = EOG_WEIGHT if ends else -EOG_WEIGHT
    w.add_tensor("token_embd.weight", embd.astype(np.float16))
    w.add_tensor("output_norm.weight", np.ones(N_EMBD, np.float32))
    w.add_tensor("output.weight", out.astype(np.float16))
    head = N_EMBD // N_HEAD
    s = 1.0 / np.sqrt(N_EMBD)
    for i in range(N_LAYER):
        p = f"blk.{i}."
        w.add_tensor(p + "attn_norm.weight", np.ones(N_EMBD, np.float32))
        for t in ("attn_q", "attn_k", "attn_v", "attn_output"):
            gain = 1.0 if t == "attn_v" else ATTN_GAIN
            w.add_tensor(p + t + ".weight", rnd(N_EMBD, N_EMBD, scale=s * gain))
        if arch == "hunyuan-dense":
            w.add_tensor(p + "attn_q_norm.weight", np.ones(head, np.float32))
            w.add_tensor(p + "attn_k_norm.weight", np.ones(head, np.float32))
        w.add_tensor(p + "ffn_norm.weight", np.ones(N_EMBD, np.float32))
        w.add_tensor(p + "ffn_gate.weight", rnd(N_FF, N_EMBD, scale=s))
        w.add_tensor(p + "ffn_up.weight", rnd(N_FF, N_EMBD, scale=s))
        w.add_tensor(p + "ffn_down.weight", rnd(N_EMBD, N_FF, scale=1.0 / np.sqrt(N_FF)))
    finish(w)


def write_projector(path, seed=7):
    rng = np.random.default_rng(seed)
    w = gguf.GGUFWriter(path, "clip")
    w.add_name("tiny-projector")
    w.add_bool("clip.has_vision_encoder", True)
    w.add_string("clip.projector_type", "mlp")
    w.add_uint32("clip.vision.image_size", V_IMAGE)
    w.add_uint32("clip.vision.patch_size", V_PATCH)
    w.add_uint32("clip.vision.embedding_length", V_EMBD)
    w.add_uint32("clip.vision.feed_forward_length", V_FF)
    w.add_uint32("clip.vision.block_count", 1)
    w.add_uint32("clip.vision.projection_dim", N_EMBD)
    w.add_uint32("clip.vision.attention.head_count", V_HEAD)
    w.add_float32("clip.vision.attention.layer_norm_epsilon", 1e-6)
    w.add_array("clip.vision.image_mean", [0.5, 0.5, 0.5])
    w.add_array("clip.vision.image_std", [0.5, 0.5, 0.5])
    w.add_uint32("general.file_type", 0)

    def rnd(*shape, scale=0.05):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    n_patches = (V_IMAGE // V_PATCH) ** 2
    w.add_tensor("v.patch_embd.weight", rnd(V_EMBD, 3, V_PATCH, V_PATCH))
    w.add_tensor("v.position_embd.weight", rnd(n_patches, V_EMBD))
    for t in ("attn_q", "attn_k", "attn_v", "attn_out"):
        w.add_tensor(f"v.blk.0.{t}.weight", rnd(V_EMBD, V_EMBD))
        w.add_tensor(f"v.blk.0.{t}.bias", np.zeros(V_EMBD, np.float32))
    w.add_tensor("v.blk.0.ffn_up.weight", rnd(V_FF, V_EMBD))
    w.add_tensor("v.blk.0.ffn_up.bias", np.zeros(V_FF, np.float32))
    w.add_tensor("v.blk.0.ffn_down.weight", rnd(V_EMBD, V_FF))
    w.add_tensor("v.blk.0.ffn_down.bias", np.zeros(V_EMBD, np.float32))
    w.add_tensor("mm.0.weight", rnd(V_HIDDEN, V_EMBD))
    w.add_tensor("mm.0.bias", np.zeros(V_HIDDEN, np.float32))
    w.add_tensor("mm.2.weight", rnd(N_EMBD, V_HIDDEN))
    w.add_tensor("mm.2.bias", np.zeros(N_EMBD, np.float32))
    finish(w)


def finish(w):
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def main():
    vocab, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    tok, n_vocab, eos = read_tokenizer(vocab)

    def out(name):
        return os.path.join(out_dir, name)

    write_text_model(out("tiny-never.gguf"), tok, n_vocab, eos, ends=False, template=CHATML)
    write_text_model(out("tiny-never-notpl.gguf"), tok, n_vocab, eos, ends=False, template=None)
    write_text_model(out("tiny-end.gguf"), tok, n_vocab, eos, ends=True, template=CHATML)
    write_text_model(out("tiny-hunyuan.gguf"), tok, n_vocab, eos, ends=False, template=CHATML,
                     arch="hunyuan-dense")
    write_projector(out("tiny-mmproj.gguf"))


if __name__ == "__main__":
    main()
