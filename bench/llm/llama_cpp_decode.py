#!/usr/bin/env python3
"""llama.cpp's decode speed on a GGUF, as our real_decode_bench measures
ours: the same chat prompt, then greedy tokens with a repetition penalty of
1.1 over the last 20, one at a time. Runs in the bench-only environment of
llama_cpp_env.sh.

    llama_cpp_decode.py MODEL.gguf TOKENS THREADS...

Prints one line per thread count: tokens/s over the whole step (as ours is
timed) and llama.cpp's own evaluation time per token."""
import sys
import time

import llama_cpp
import numpy as np

PROMPT = ("<|im_start|>system\nYou are a helpful AI assistant named SmolLM, trained by Hugging Face<|im_end|>\n"
          "<|im_start|>user\nWrite a short story about a lighthouse keeper.<|im_end|>\n<|im_start|>assistant\n")


def penalised_argmax(logits, history, penalty=1.1, context=20):
    v = np.array(logits, dtype=np.float32)
    for t in set(history[-context:]):
        v[t] = v[t] / penalty if v[t] > 0 else v[t] * penalty
    return int(np.argmax(v))


def run(path, tokens, threads):
    llm = llama_cpp.Llama(model_path=path, n_threads=threads, n_threads_batch=threads, n_ctx=1024,
                          n_batch=512, verbose=False, logits_all=False)
    prompt = llm.tokenize(PROMPT.encode(), add_bos=False, special=True)
    best = None
    for _ in range(2):  # the first run warms up
        llm.reset()
        llm.eval(prompt)
        history = list(prompt)
        history.append(penalised_argmax(llm.scores[llm.n_tokens - 1], history))
        llama_cpp.llama_perf_context_reset(llm.ctx)
        start = time.perf_counter()
        for _ in range(tokens):
            llm.eval([history[-1]])
            history.append(penalised_argmax(llm.scores[llm.n_tokens - 1], history))
        wall = (time.perf_counter() - start) / tokens
        perf = llama_cpp.llama_perf_context(llm.ctx)
        eval_ms = perf.t_eval_ms / max(perf.n_eval, 1)
        if best is None or wall < best[0]:
            best = (wall, eval_ms)
    wall, eval_ms = best
    print(f"llama.cpp threads={threads}: {1 / wall:.1f} tok/s, step {wall * 1e3:.3f} ms "
          f"(its own evaluation {eval_ms:.3f} ms = {1e3 / eval_ms:.1f} tok/s)", flush=True)
    return 1 / wall


def main(argv):
    if len(argv) < 4:
        print(__doc__.strip().splitlines()[5].strip(), file=sys.stderr)
        return 2
    for t in argv[3:]:
        run(argv[1], int(argv[2]), int(t))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
