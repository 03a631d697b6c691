"""llama.cpp's prefill of a random-weight model at a given shape.

Writes (once, cached in --cache) a GGUF of that shape with random Q4_0
matrices, the same 4.5 bits a weight as our 4-bit group-64 layout, then times
llama.cpp evaluating a prompt of --tokens ids in batches of 512, best of
--repeats. Prints one line: "tokens_per_second <value>".
With --decode-steps N it times decoding instead: the prompt of --tokens ids
as history, then N single-token steps (logits of each), best of --repeats;
prints "decode_tokens_per_second <value>".

Runs in the bench-only environment (bench/llm/llama_cpp_env.sh), which has
llama-cpp-python and the gguf package.
"""
import argparse
import os
import time

import numpy as np


def write_gguf(path, a):
    import gguf

    arch = "llama" if a.llama else "qwen2"
    w = gguf.GGUFWriter(path + ".part", arch)
    w.add_context_length(32768)
    w.add_embedding_length(a.hidden)
    w.add_block_count(a.layers)
    w.add_feed_forward_length(a.intermediate)
    w.add_head_count(a.heads)
    w.add_head_count_kv(a.kv_heads)
    w.add_rope_freq_base(500000.0 if a.llama else 1000000.0)
    w.add_layer_norm_rms_eps(1e-5 if a.llama else 1e-6)
    w.add_rope_dimension_count(a.hidden // a.heads)
    w.add_tokenizer_model("llama")
    w.add_token_list([f"<t{i}>".encode() for i in range(a.vocab)])
    w.add_token_scores([0.0] * a.vocab)
    types = [gguf.TokenType.NORMAL] * a.vocab
    types[0], types[1], types[2] = gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL
    w.add_token_types(types)
    w.add_bos_token_id(1)
    w.add_eos_token_id(2)
    w.add_unk_token_id(0)
    rng = np.random.default_rng(1)
    scale = np.frombuffer(np.float16(0.004).tobytes(), dtype=np.uint8)

    def q4_0(rows, cols):
        # Blocks of 32: an fp16 scale then 16 bytes of nibbles.
        blocks = rng.integers(0, 256, size=(rows, cols // 32, 18), dtype=np.uint8)
        blocks[:, :, 0:2] = scale
        return blocks.reshape(rows, cols // 32 * 18)

    def add_q(name, rows, cols):
        w.add_tensor(name, q4_0(rows, cols), raw_dtype=gguf.GGMLQuantizationType.Q4_0)

    d, hd = a.hidden, a.hidden // a.heads
    add_q("token_embd.weight", a.vocab, d)
    for i in range(a.layers):
        p = f"blk.{i}."
        w.add_tensor(p + "attn_norm.weight", np.ones(d, dtype=np.float32))
        w.add_tensor(p + "ffn_norm.weight", np.ones(d, dtype=np.float32))
        add_q(p + "attn_q.weight", a.heads * hd, d)
        add_q(p + "attn_k.weight", a.kv_heads * hd, d)
        add_q(p + "attn_v.weight", a.kv_heads * hd, d)
        add_q(p + "attn_output.weight", d, a.heads * hd)
        if not a.llama:
            w.add_tensor(p + "attn_q.bias", np.zeros(a.heads * hd, dtype=np.float32))
            w.add_tensor(p + "attn_k.bias", np.zeros(a.kv_heads * hd, dtype=np.float32))
            w.add_tensor(p + "attn_v.bias", np.zeros(a.kv_heads * hd, dtype=np.float32))
        add_q(p + "ffn_gate.weight", a.intermediate, d)
        add_q(p + "ffn_up.weight", a.intermediate, d)
        add_q(p + "ffn_down.weight", d, a.intermediate)
    w.add_tensor("output_norm.weight", np.ones(d, dtype=np.float32))
    if not a.tied:
        add_q("output.weight", a.vocab, d)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    os.replace(path + ".part", path)


def main():
    p = argparse.ArgumentParser()
    for name in ("hidden", "layers", "heads", "kv-heads", "intermediate", "vocab", "tokens", "threads"):
        p.add_argument("--" + name, type=int, required=True)
    p.add_argument("--llama", action="store_true")
    p.add_argument("--tied", action="store_true")
    p.add_argument("--repeats", type=int, default=2)
    p.add_argument("--decode-steps", type=int, default=0)
    p.add_argument("--cache", required=True)
    a = p.parse_args()
    os.makedirs(a.cache, exist_ok=True)
    name = "{}-{}x{}-{}-{}-{}-{}{}.gguf".format("llama" if a.llama else "qwen2", a.hidden, a.layers, a.heads,
                                                a.kv_heads, a.intermediate, a.vocab, "-tied" if a.tied else "")
    path = os.path.join(a.cache, name)
    if not os.path.exists(path):
        try:
            write_gguf(path, a)
        finally:
            # A failed write (a full disk) leaves no multi-gigabyte remnant.
            if os.path.exists(path + ".part"):
                os.remove(path + ".part")

    import llama_cpp

    llm = llama_cpp.Llama(model_path=path, n_ctx=a.tokens + a.decode_steps + 16, n_batch=512, n_ubatch=512,
                          n_threads=a.threads, n_threads_batch=a.threads, verbose=False)
    ids = [(i * 31) % 1000 + 10 for i in range(a.tokens)]
    best = 0.0
    if a.decode_steps > 0:
        for _ in range(1 + a.repeats):  # the first run warms up
            llm.reset()
            llm._ctx.memory_clear(True) if hasattr(llm._ctx, "memory_clear") else None
            llm.eval(ids)
            start = time.perf_counter()
            for i in range(a.decode_steps):
                llm.eval([(i * 7919) % 1000 + 10])
            best = max(best, a.decode_steps / (time.perf_counter() - start))
        print(f"decode_tokens_per_second {best:.3f}", flush=True)
        return
    for _ in range(1 + a.repeats):  # the first run warms up
        llm.reset()
        llm._ctx.memory_clear(True) if hasattr(llm._ctx, "memory_clear") else None
        start = time.perf_counter()
        llm.eval(ids)
        best = max(best, a.tokens / (time.perf_counter() - start))
    print(f"tokens_per_second {best:.3f}", flush=True)


if __name__ == "__main__":
    main()
