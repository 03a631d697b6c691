#!/usr/bin/env bash
# The bench-only Python environment with llama.cpp (llama-cpp-python compiled
# from PyPI for this CPU) and the gguf writer. Never the project's .venv: the application and the
# tests do not use it. Made on first use (compiling takes minutes), shared by
# every checkout of this user through the cache folder; prints its python.
#   bench/llm/llama_cpp_env.sh            -> /path/to/venv/bin/python
#   MIREL_LLAMA_CPP_VENV=dir overrides the folder.
set -euo pipefail
version=0.3.38
gguf_version=0.19.0
venv=${MIREL_LLAMA_CPP_VENV:-${XDG_CACHE_HOME:-$HOME/.cache}/mirel-bench/llama-cpp-$version-noamx}
mkdir -p "$(dirname "$venv")"
# One maker at a time when several benches ask at once.
exec 9>"$venv.lock"
flock 9
# The marker is written last, so an interrupted install is redone from scratch.
if [[ ! -f $venv/.mirel-ready ]] || ! "$venv/bin/python" -c 'import llama_cpp' 2>/dev/null; then
  rm -rf "$venv"
  python3 -m venv "$venv" >&2
  # This CPU's vector extensions, but never AMX: under a hypervisor that has
  # not enabled the tile state its products fault (SIGSEGV in
  # ggml_backend_amx_mul_mat on any batch of more than one token), and
  # -march=native would turn it on.
  flags=" $(grep -m1 '^flags' /proc/cpuinfo | cut -d: -f2) "
  args="-DGGML_NATIVE=OFF -DGGML_AMX_TILE=OFF -DGGML_AMX_INT8=OFF -DGGML_AMX_BF16=OFF"
  for pair in avx:AVX avx2:AVX2 fma:FMA f16c:F16C bmi2:BMI2 avx_vnni:AVX_VNNI avx512f:AVX512 \
              avx512vbmi:AVX512_VBMI avx512_vnni:AVX512_VNNI avx512_bf16:AVX512_BF16; do
    [[ $flags == *" ${pair%%:*} "* ]] && args+=" -DGGML_${pair#*:}=ON"
  done
  CMAKE_ARGS="$args" CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-3} \
    "$venv/bin/python" -m pip install -q --no-cache-dir "llama-cpp-python==$version" numpy >&2
  touch "$venv/.mirel-ready"
fi
# gguf writes random-weight models at a chosen shape for the prefill bench.
if ! "$venv/bin/python" -c 'import gguf' 2>/dev/null; then
  "$venv/bin/python" -m pip install -q "gguf==$gguf_version" >&2
fi
echo "$venv/bin/python"
