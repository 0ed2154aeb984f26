#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's Slurm job array on a real one-node cluster (scripts/slurm-local.sh): the
# script as printed there, only its placeholder lines set, over a small corpus in three
# shards. Task 2 is cancelled while it runs (Slurm's SIGTERM to every process of the task,
# SIGKILL after KillWait): it ends within a few seconds on its own, its records file keeps
# whole records only, no private folder is left. Resubmitted with --resume, it measures only
# what its records file lacks, and the merged parts equal one local run of the same options
# (every figure; times left out).
# Exits with 77 (skipped) and the reason when Slurm cannot run here; with
# RAVEK_REQUIRE_SLURM=1 (CI) that is a failure instead.
# usage: slurm_test.sh RAVEK_BATCH SOURCE_DIR
set -euo pipefail

fail() { echo "FAIL: $*"; exit 1; }

if [ "${1:-}" != --on-cluster ]; then
  [ $# -eq 2 ] || { echo "usage: slurm_test.sh RAVEK_BATCH SOURCE_DIR" >&2; exit 2; }
  status=0
  bash "$2/scripts/slurm-local.sh" bash "$0" --on-cluster "$@" || status=$?
  if [ "$status" -eq 77 ] && [ "${RAVEK_REQUIRE_SLURM:-}" = 1 ]; then
    fail "skipped, but RAVEK_REQUIRE_SLURM=1 needs this test to run"
  fi
  exit "$status"
fi

# On the cluster, SLURM_CONF set.
ravek_batch=$2 source_dir=$3
command -v jq >/dev/null || { echo "SKIP: jq is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/tmp" "$work/corpus" "$work/run"
ln -s "$ravek_batch" "$work/bin/ravek-batch"
export PATH="$work/bin:$PATH"
export TMPDIR="$work/tmp"  # the jobs' too: sbatch passes the environment on

# Twelve images, four a shard: bitmaps in shards 1 and 3, photographs in shard 2, which takes
# long enough to be caught running.
testdata=$source_dir/../shared/testdata
for name in pal8 pal8gs rgb24 pal8v4; do cp "$testdata/bmpsuite/g/$name.bmp" "$work/corpus/a-$name.bmp"; done
for name in brick coffee chelsea grass; do cp "$testdata/photos/$name.png" "$work/corpus/b-$name.png"; done
for name in pal8topdown pal8v5 rgb24pal pal8w124; do
  cp "$testdata/bmpsuite/g/$name.bmp" "$work/corpus/c-$name.bmp"
done
corpus=$work/corpus/
measure=(-p 0,4 -f zip,xz)
per_shard=16  # 4 images x 2 predictors x 2 coders

# The script: the fenced block after the README's marker, its placeholder lines set.
script=$work/run/ravek-array.sh
awk '/^<!-- ravek-array.sh/ { m = 1; next }
     m == 1 && /^```sh$/ { m = 2; next }
     m == 2 && /^```$/ { exit }
     m == 2 { print }' "$source_dir/README.md" >"$work/printed.sh"
head -n1 "$work/printed.sh" | grep -qx '#!/bin/bash' || fail "no array script after the README's marker"
set_names=()
while IFS= read -r line; do
  if [[ $line =~ ^([a-z_]+)=.*'# placeholder: ' ]]; then
    name=${BASH_REMATCH[1]}
    case $name in
      corpus) line="corpus=$(printf %q "$corpus")" ;;
      measure) line="measure=($(printf '%q ' "${measure[@]}"))" ;;
      shards) line="shards=3" ;;
      *) fail "the README's script has a placeholder this test does not know: $name" ;;
    esac
    set_names+=("$name")
  fi
  printf '%s\n' "$line"
done <"$work/printed.sh" >"$script"
[ "${set_names[*]}" = "corpus measure shards" ] ||
  fail "placeholders corpus, measure and shards expected, found: ${set_names[*]}"
cd "$work/run"

task_state() { scontrol show job "$1" 2>/dev/null | grep -o 'JobState=[A-Z_]*' | cut -d= -f2; }
lines() { [ -f "$1" ] && wc -l <"$1" || echo 0; }
now_ms() { date +%s%3N; }
# A process that has ended is gone, or a zombie its new parent has yet to reap.
running() { [ -r "/proc/$1/stat" ] && [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)" != Z ]; }

# Three tasks, one core each: two run at once on this node. -j follows --cpus-per-task.
sbatch --wait --parsable --array=1-3 --cpus-per-task=1 "$script" >submit.out 2>&1 &
submit=$!
for _ in $(seq 100); do [ -s submit.out ] && break; sleep 0.1; done
job=$(head -n1 submit.out)
[[ $job =~ ^[0-9]+$ ]] || fail "sbatch: $(cat submit.out)"

# Task 2 running, its first image's records written (4 lines): then it is cancelled.
deadline=$(($(date +%s) + 180))
while [ "$(task_state "${job}_2")" != RUNNING ] || [ "$(lines part2.jsonl)" -lt 4 ]; do
  case $(task_state "${job}_2") in
    COMPLETED | FAILED | CANCELLED | TIMEOUT) fail "task 2 ended before it could be cancelled" ;;
  esac
  [ "$(date +%s)" -lt "$deadline" ] || fail "task 2 did not get going in 180 s: $(squeue)"
  sleep 0.1
done
compgen -G "$TMPDIR/ravek-batch-*" >/dev/null || fail "no private folder in the jobs' TMPDIR"
task_id=$(squeue --noheader --jobs="${job}_2" --format=%A)
mapfile -t task_pids < <(scontrol listpids "$task_id" | awk 'NR > 1 { print $1 }')
names=$(for pid in "${task_pids[@]+"${task_pids[@]}"}"; do cat "/proc/$pid/comm" 2>/dev/null; done)
grep -qx ravek-batch <<<"$names" || fail "no ravek-batch among task 2's processes: ${task_pids[*]}"
before=$(lines part2.jsonl)
cancelled=$(now_ms)
scancel "${job}_2"
left=("${task_pids[@]}")
while [ ${#left[@]} -gt 0 ]; do
  still=()
  for pid in "${left[@]}"; do running "$pid" && still+=("$pid"); done
  left=("${still[@]+"${still[@]}"}")
  elapsed=$(($(now_ms) - cancelled))
  # KillWait is 30 s: a task still there after 5 s waits for Slurm's SIGKILL.
  [ "$elapsed" -le 5000 ] || fail "task 2 still runs $elapsed ms after SIGTERM: ${left[*]}"
  sleep 0.02
done
echo "task 2 ended $elapsed ms after scancel, $before of $per_shard records written"

status=0
wait "$submit" || status=$?
[ "$status" -ne 0 ] || fail "sbatch --wait says all went well with a cancelled task"
for k in 1 3; do
  [ "$(task_state "${job}_$k")" = COMPLETED ] || fail "task $k: $(task_state "${job}_$k")"
done
[ "$(task_state "${job}_2")" = CANCELLED ] || fail "task 2: $(task_state "${job}_2")"
grep -q "interrupted; what was measured is in part2.jsonl" part2.log ||
  fail "ravek-batch did not end on its own: $(cat part2.log)"
leftover=$(compgen -G "$TMPDIR/ravek-batch-*" || true)
[ -z "$leftover" ] || fail "private folders left: $leftover"

# The cancelled task's records file: whole lines, each a measured record, the ones written
# before the signal still there.
cp part2.jsonl cancelled.jsonl
[ -z "$(tail -c1 cancelled.jsonl)" ] || fail "the records file ends in a cut line"
jq -e -s 'all(.[]; .status == "measured")' cancelled.jsonl >/dev/null ||
  fail "not whole measured records: $(cat cancelled.jsonl)"
kept=$(lines cancelled.jsonl)
[ "$kept" -ge "$before" ] && [ "$kept" -lt "$per_shard" ] ||
  fail "$kept records kept of $before written before the signal, $per_shard in the shard"

# Task 2 again, with --resume.
sbatch --wait --array=2 --cpus-per-task=1 "$script" --resume >resubmit.out 2>&1 ||
  fail "the resumed task: $(cat resubmit.out part2.log)"
# Its records file has the earlier lines, then one line for each record of the shard: those
# taken over verbatim (their times too, so not measured again), the rest measured now.
head -n "$kept" part2.jsonl | cmp -s - cancelled.jsonl || fail "the earlier records changed"
tail -n +"$((kept + 1))" part2.jsonl >resumed.jsonl
[ "$(jq -s 'map([.image, .coder, .predictor]) | unique | length' resumed.jsonl)" = "$per_shard" ] &&
  [ "$(lines resumed.jsonl)" = "$per_shard" ] ||
  fail "the resumed task wrote other than one record per slot of its shard: $(cat resumed.jsonl)"
while IFS= read -r record; do
  grep -qxF -- "$record" resumed.jsonl || fail "measured again, not taken over: $record"
done <cancelled.jsonl
echo "resumed: $kept records taken over, $((per_shard - kept)) measured"

# The parts merged, against one local run.
ravek-batch merge part1.json part2.json part3.json --json all.json -q
ravek-batch -q "${measure[@]}" --json one.json "$corpus"
# Everything but the times (every field ending in _s), which differ from run to run.
figures() { jq -S '[.records[], .totals[]] | map(with_entries(select(.key | endswith("_s") | not)))' "$1"; }
diff -u <(figures one.json) <(figures all.json) >figures.diff ||
  fail "the merged parts differ from one run: $(head -n 40 figures.diff)"
[ "$(jq '.records | length' all.json)" = $((3 * per_shard)) ] || fail "not every record merged"
echo "OK: the README's array, task 2 cancelled and resumed, merged as one run"
