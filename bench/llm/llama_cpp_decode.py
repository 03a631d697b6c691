#!/usr/bin/env python3
"""llama.cpp's decode speed on a GGUF, as our real_decode_bench measures
ours: the same chat prompt, then greedy tokens with a repetition penalty of
1.1 over the last 20, one at a time. Runs in the bench-only environment of
llama_cpp_env.sh.

    llama_cpp_decode.py MODEL.gguf TOKENS THREADS...

Prints one line per thread count: tokens/s over the whole step (as ours is
timed, sampling included) and llama.cpp's own evaluation time per token."""
import sys
import time

import llama_cpp

PROMPT = ("<|im_start|>system\nYou are a helpful AI assistant named SmolLM, trained by Hugging Face<|im_end|>\n"
          "<|im_start|>user\nWrite a short story about a lighthouse keeper.<|im_end|>\n<|im_start|>assistant\n")


def decode(llm, prompt, tokens):
    """Seconds per decoded token after the prompt."""
    steps = llm.generate(prompt, top_k=1, top_p=1.0, min_p=0.0, temp=0.0, repeat_penalty=1.1, reset=True)
    next(steps)  # the prompt and the first token
    start = time.perf_counter()
    for n, _ in enumerate(steps, 1):
        if n == tokens:
            break
    return (time.perf_counter() - start) / tokens


def run(path, tokens, threads):
    llm = llama_cpp.Llama(model_path=path, n_threads=threads, n_threads_batch=threads, n_ctx=1024,
                          last_n_tokens_size=20, verbose=False)
    prompt = llm.tokenize(PROMPT.encode(), add_bos=False, special=True)
    decode(llm, prompt, 8)  # warm-up
    step = min(decode(llm, prompt, tokens) for _ in range(2))
    print(f"llama.cpp threads={threads}: {1 / step:.1f} tok/s, step {step * 1e3:.3f} ms", flush=True)


def main(argv):
    if len(argv) < 4:
        print(__doc__.strip().splitlines()[5].strip(), file=sys.stderr)
        return 2
    for t in argv[3:]:
        run(argv[1], int(argv[2]), int(t))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
