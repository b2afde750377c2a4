#!/usr/bin/env bash
# Runs the examples of README.md: its ```sh blocks, in order, as one script, from the top of the
# source tree, as a reader pasting them into a shell would. Every command must succeed. The README
# names the release build; the build under test takes its place.
set -euo pipefail
source_dir=$1
build_dir=$2
script=$(awk '/^```sh$/ { inside = 1; next } /^```$/ { inside = 0 } inside' "$source_dir/README.md")
if [ -z "$script" ]; then
  echo "no examples found in README.md" >&2
  exit 1
fi
script=${script//'$repo/build/release'/$build_dir}
# The examples work in directories of their own under TMPDIR; they go when the run ends.
TMPDIR=$(mktemp -d)
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
cd "$source_dir"
bash -xeuo pipefail -c "$script"
