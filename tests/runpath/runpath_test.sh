#!/usr/bin/env bash
# runpath_test.sh BUILD_DIR: reads the run path (RUNPATH or RPATH) of every
# ELF file under BUILD_DIR/bin, tests and lib with readelf. An empty entry or
# a relative one makes the loader search the current folder (or one below
# it), so a library planted where a user stands would be loaded: each entry
# must be absolute or start with $ORIGIN.
set -u
build=${1:?usage: runpath_test.sh BUILD_DIR}
command -v readelf >/dev/null || { echo "readelf is missing"; exit 1; }
checked=0 bad=0
while IFS= read -r -d '' f; do
  head -c 4 "$f" 2>/dev/null | grep -q $'^\x7fELF' || continue
  checked=$((checked + 1))
  paths=$(readelf -d "$f" 2>/dev/null | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')
  [ -z "$paths" ] && continue
  while IFS= read -r p; do
    # Split on ':' keeping empty fields (a leading, trailing or doubled colon).
    IFS=':' read -r -a entries <<< "$p:"
    for e in "${entries[@]}"; do
      case "$e" in
        /*|'$ORIGIN'|'$ORIGIN'/*|'${ORIGIN}'|'${ORIGIN}'/*) ;;
        *) echo "$f: run path [$p] has the entry '${e}'"; bad=$((bad + 1)) ;;
      esac
    done
  done <<< "$paths"
done < <(find "$build/bin" "$build/tests" "$build/lib" -type f \( -perm -u+x -o -name '*.so*' \) -print0 2>/dev/null)
[ "$checked" -gt 0 ] || { echo "no ELF files under $build"; exit 1; }
echo "$checked ELF files checked, $bad bad run path entries"
[ "$bad" -eq 0 ]
