#!/usr/bin/env bash
# Host side of the fault table (cli_faults_vivid_test): every recording the
# guest made through a fault decodes without errors (ffmpeg), and its video
# chunks are the frames the summary says were written plus those dropped.
#   check-faults.sh FOLDER   (NAME.avi with the program's output in NAME.out)
set -uo pipefail
dir=$1
fail=0 n=0
for out in "$dir"/*.out; do
  [ -e "$out" ] || continue
  name=$(basename "$out" .out)
  avi=$dir/$name.avi
  n=$((n + 1))
  summary=$(grep -m1 '^Recorded ' "$out")
  if [ -z "$summary" ]; then echo "check-faults: $name: no summary"; cat "$out"; fail=1; continue; fi
  written=$(sed -n 's/.* \([0-9]*\) frames written, \([0-9]*\) dropped.*/\1/p' <<< "$summary")
  dropped=$(sed -n 's/.* \([0-9]*\) frames written, \([0-9]*\) dropped.*/\2/p' <<< "$summary")
  errors=$(ffmpeg -nostdin -v error -i "$avi" -f null - 2>&1)
  if [ -n "$errors" ]; then echo "check-faults: $name: ffmpeg reports: $errors"; fail=1; fi
  chunks=$(ffprobe -v error -select_streams v -show_entries stream=nb_frames -of csv=p=0 "$avi")
  if [ "$chunks" != "$((written + dropped))" ]; then
    echo "check-faults: $name: $chunks video chunks, the summary says $written written + $dropped dropped"
    fail=1
  fi
  echo "check-faults: $name: $chunks chunks ($written written, $dropped dropped)"
done
[ "$n" -ge 7 ] || { echo "check-faults: only $n recordings in $dir"; fail=1; }
exit $fail
