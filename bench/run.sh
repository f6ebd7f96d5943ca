#!/usr/bin/env bash
# Measures ZaruAI against peer tools on this machine and writes bench/RESULTS.md.
#   bash bench/run.sh            (ZARU_BENCH_CPUS=list pins every measurement, ours and the
#                                 peers', to those cores with taskset, default 10-13;
#                                 ZARU_BENCH_THREADS=n sets the model threads, default one per pinned core)
# Builds through scripts/setup.sh (the build folder is ZARU_BUILD_DIR, default build/),
# then the peer llama-bench from the same llama.cpp tree. Never fails on timing.
source "$(dirname "$0")/../scripts/lib.sh"

B=$(bash "$ROOT/scripts/setup.sh" | tail -n1)
DEPS=$(bash "$ROOT/scripts/native-deps.sh" 2>/dev/null | tail -n1)
cmake "$B" -DZARU_BENCH=ON >/dev/null
say "Building the benchmark program"
cmake --build "$B" --target zaru_bench zaru -j "$JOBS" >&2
LLAMA_BENCH=$(ZARU_DEPS="$DEPS" bash "$ROOT/bench/build-peer.sh" | tail -n1)

CPUS=${ZARU_BENCH_CPUS:-10-13}
# one thread per pinned core unless told otherwise
THREADS=${ZARU_BENCH_THREADS:-$(taskset -c "$CPUS" nproc)}
NGEN=${ZARU_BENCH_TOKENS:-128}
IN="$B/bench-inputs"
mkdir -p "$IN"
MODEL="$IN/bench-270m.gguf"
if [ ! -f "$MODEL" ]; then
  say "Writing the benchmark model (270M parameters, F16)"
  PYTHONPATH="$DEPS/share/gguf-py" /usr/bin/python3 "$ROOT/bench/make_bench_model.py" \
    "$DEPS/share/vocab/ggml-vocab-llama-spm.gguf" "$MODEL"
fi
[ -f "$IN/text-300.pdf" ] || python3 "$ROOT/bench/make_pdf.py" "$IN/text-300.pdf" 300
[ -f "$IN/text-8.pdf" ] || python3 "$ROOT/bench/make_pdf.py" "$IN/text-8.pdf" 8
[ -f "$IN/text-40.pdf" ] || python3 "$ROOT/bench/make_pdf.py" "$IN/text-40.pdf" 40
# a 12-megapixel picture with photo-like detail
[ -f "$IN/photo.jpg" ] || convert -seed 7 -size 4032x3024 plasma:fractal -blur 0x1 -quality 90 "$IN/photo.jpg"

BENCH="$B/bench/zaru_bench"
LIBS="$B/stage/lib/zaru/llamacpp"
OUT=$(mktemp)
LOG="$B/bench.log"
: >"$LOG"
run() { # title, then the zaru_bench arguments; a failed part is noted, not fatal
  local title=$1; shift
  say "$title"
  printf '\n### %s\n\n| measure | ZaruAI | peer | ratio | goal |\n|---|---|---|---|---|\n' "$title" >>"$OUT"
  local rows; rows=$(mktemp)
  # the engine logs on standard output too: only table rows go to the results
  # children (the peers) inherit the pinning
  if ! taskset -c "$CPUS" "$BENCH" "$@" >"$rows" 2>>"$LOG"; then
    echo "| failed: see $LOG | | | | |" >>"$OUT"
  fi
  grep '^| ' "$rows" >>"$OUT" || true
  grep -v '^| ' "$rows" >>"$LOG" || true
  rm -f "$rows"
}
run "Generation: GenerateX vs llama-bench ($THREADS threads)" gen "$MODEL" "$LIBS" "$THREADS" "$NGEN" "$LLAMA_BENCH"
# Sampling one token: the shortlist against llama.cpp's chain over the whole vocabulary.
run "Sampling: shortlist vs whole vocabulary (one thread)" sample
# The portable CPU backend against a build for this processor, pinned to the same cores.
NATIVE=$(ZARU_NATIVE_CPU=1 bash "$ROOT/scripts/native-deps.sh" | tail -n1)
run "CPU backend: loadable variants vs native ($THREADS threads)" cpu "$MODEL" "$LIBS" "$NATIVE/lib" "$THREADS" "$NGEN" \
  "${ZARU_BENCH_CORES:-0-$((THREADS - 1))}"
# The layers over a loopback rpc-server against all local: the protocol's own cost.
run "RPC: a loopback rpc-server vs all local ($THREADS threads)" rpc "$MODEL" "$LIBS" "$THREADS" "$NGEN"
run "Prefix cache ($THREADS threads)" prefix "$MODEL" "$LIBS" "$THREADS"
run "Streaming: /api/ai/chat_stream vs the engine ($THREADS threads)" stream "$B/stage/bin/zaru" "$MODEL" "$LIBS" "$THREADS" "$NGEN"
run "PDF" pdf "$IN/text-300.pdf" "$IN/text-8.pdf" "$IN/text-40.pdf" 150 40
run "Images (12 MP photo, quality 80)" image "$IN/photo.jpg" 80
run "Calendar" calendar "$B/stage/bin/zaru" 200

{
  echo "# Benchmark results"
  echo
  echo "Produced by \`bash bench/run.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'),"
  echo "$(nproc --all) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), load average $(cut -d' ' -f1-3 /proc/loadavg) at the end."
  echo "Every measurement, ours and the peers', ran pinned with taskset to cores $CPUS while other work shared the machine."
  echo "Ratios are taken in the same run; for rates the engine and the peer alternate round by round."
  echo "Ratio columns: ours/peer for rates, peer/ours for times marked so, ours/reference for memory."
  cat "$OUT"
  # the hand-written findings below the tables survive a new run
  if [ -f "$ROOT/bench/RESULTS.md" ]; then sed -n '/^## Findings/,$p' "$ROOT/bench/RESULTS.md" | sed '1s/^/\n/'; fi
} >"$OUT.md"
mv "$OUT.md" "$ROOT/bench/RESULTS.md"
rm -f "$OUT"
say "Results in bench/RESULTS.md (diagnostics in $LOG)"
