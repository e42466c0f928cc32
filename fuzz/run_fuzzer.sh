#!/usr/bin/env bash
# Runs a libFuzzer target for a fixed time, seeded from its committed corpus, which it never
# writes to: new inputs go to a temporary directory that is removed afterwards. A failing
# input is saved under ARTIFACT_DIR as crash-<hash> (or leak-, timeout-, oom-), and the run
# fails.
#
#   run_fuzzer.sh TARGET CORPUS_DIR ARTIFACT_DIR SECONDS [libFuzzer options...]
#
# The seed is fixed (FUZZ_SEED, default 1) so that a run is repeatable; set FUZZ_SEED=0 for
# a fresh random one.
set -euo pipefail

usage() { sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; }
case "${1:-}" in -h|--help) usage; exit 0 ;; esac
[ $# -ge 4 ] || { usage >&2; exit 2; }

target=$1 corpus=$2 artifacts=$3 seconds=$4
shift 4
[ -x "$target" ] || { echo "run_fuzzer.sh: $target: not an executable fuzz target" >&2; exit 2; }
[ -d "$corpus" ] || { echo "run_fuzzer.sh: $corpus: no such corpus directory" >&2; exit 2; }

new_units=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-units.XXXXXX")
trap 'rm -rf "$new_units"' EXIT
mkdir -p "$artifacts"

"$target" -max_total_time="$seconds" -seed="${FUZZ_SEED:-1}" -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$@" "$new_units" "$corpus"
