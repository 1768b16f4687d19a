#!/bin/sh
# Compiler launcher of the standalone check: runs the compile command it is given as a syntax
# check only, then leaves an empty object where the command names one, so that the build sees
# the step done (and its dependency file, which the check still writes, says when to redo it).
out=
prev=
for a in "$@"; do
  [ "$prev" = -o ] && out=$a
  prev=$a
done
"$@" -fsyntax-only || exit
[ -z "$out" ] || : >"$out"
