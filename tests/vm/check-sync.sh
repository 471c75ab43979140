#!/usr/bin/env bash
# Host side of the sync recordings (cli_sync_vivid_test): each file with
# sound has it as long as its picture within one frame, by the header's
# rate and by the card's own 25 (the audio-master rule makes the first
# true of any file; the second says no sound went missing), and a header
# rate within 1% of 25 (ffprobe); every file decodes without errors
# (ffmpeg).
#   check-sync.sh FOLDER
set -uo pipefail
dir=$1
fail=0
for name in stopped starved shifted nosignal; do
  avi=$dir/$name.avi
  if [ ! -s "$avi" ]; then echo "check-sync: $name: no recording"; fail=1; continue; fi
  errors=$(ffmpeg -nostdin -v error -i "$avi" -f null - 2>&1)
  if [ -n "$errors" ]; then echo "check-sync: $name: ffmpeg reports: $errors"; fail=1; fi
  [ "$name" = nosignal ] && { echo "check-sync: $name: decodes"; continue; }
  # The header's own lengths: frames at the header's rate, bytes at the
  # sound's byte rate.
  read -r rate video frames < <(ffprobe -v error -select_streams v -show_entries stream=r_frame_rate,duration,nb_frames \
                                  -of csv=p=0 "$avi" | tr ',' ' ')
  audio=$(ffprobe -v error -select_streams a -show_entries stream=duration -of csv=p=0 "$avi")
  if [ -z "$audio" ] || [ "$audio" = N/A ]; then
    # PCM in AVI: ffprobe leaves the stream's duration out; its packets say it.
    audio=$(ffprobe -v error -select_streams a -show_entries packet=pts_time,duration_time -of csv=p=0 "$avi" |
            awk -F, 'END { printf "%.6f", $1 + $2 }')
  fi
  verdict=$(awk -v r="$rate" -v v="$video" -v a="$audio" -v n="$frames" 'BEGIN {
    split(r, q, "/"); fps = q[1] / q[2]; d = a - v; if (d < 0) d = -d
    nominal = n / 25; e = a - nominal; if (e < 0) e = -e
    printf "%.3f fps, video %.3f s (%.3f s at 25 fps), audio %.3f s (%+.3f s, %+.3f s)", fps, v, nominal, a, a - v, a - nominal
    bad = (d > 1 / fps) || (e > 1 / 25) || (fps < 25 * 0.99) || (fps > 25 * 1.01)
    if (bad) printf " FAIL"
  }')
  echo "check-sync: $name: $verdict"
  case $verdict in *FAIL) fail=1;; esac
done
exit $fail
