#!/usr/bin/env bash
# A configure with no change leaves nothing new to build: `cmake` run again over a build (as every
# scripts/test and scripts/run does) rewrites no generated file, so ninja recompiles and relinks
# nothing that was up to date before. On a failure prints ninja's explanation of what it would redo.
#   tests/tooling/reconfigure.sh CMAKE NINJA SOURCE_DIR BUILD_DIR
# Exits 77 (skipped) for a build that is not a Ninja build.
set -euo pipefail
cmake="$1" ninja="$2" source_dir="$3" build_dir="$4"
[ -f "$build_dir/build.ninja" ] || { echo "not a Ninja build: skipped"; exit 77; }

# ninja -n stops at the manifest's own step, which the globbed folders' check keeps pending: the
# dry runs read a copy of the manifest, which no step makes, so they list every step to come.
copy="$build_dir/.reconfigure-test-$$.ninja"
trap 'rm -f "$copy"' EXIT
dry_run() {
  cp "$build_dir/build.ninja" "$copy"
  "$ninja" -C "$build_dir" -f "$copy" -n "$@" 2>&1
}
# The steps that produce something (a compile, a link, a generated source, an asset table), without
# their [N/M] counters; the custom targets that always run (the privacy document's
# copy-if-different) produce nothing new. A build of only some targets (or of an edit not built
# yet) leaves steps to do before the configure too: only the steps it adds count.
steps() { { grep -E '^\[[0-9]+/[0-9]+\] (Building|Linking|Generating|Compressing)' || true; } | sed 's/^\[[0-9]*\/[0-9]*\] //' | sort; }
before=$(dry_run | steps)
"$cmake" -S "$source_dir" -B "$build_dir" >/dev/null
explained=$(dry_run -d explain)
added=$(comm -13 <(printf '%s\n' "$before") <(steps <<<"$explained") | sed '/^$/d')
if [ -n "$added" ]; then
  echo "a configure with no change leaves work to do ($(grep -c . <<<"$added") steps), first:"
  head -10 <<<"$added"
  echo "why (ninja -d explain):"
  grep '^ninja explain: ' <<<"$explained" | grep -v 'phony edge with no inputs\|/all is dirty' | head -10
  exit 1
fi
echo "a configure with no change adds nothing to compile or link ($(grep -c . <<<"$before" || true) steps pending before)"
