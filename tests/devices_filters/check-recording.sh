#!/usr/bin/env bash
# Host side of the VM run: the recording made inside the guest must be an AVI
# that ffprobe reads, with vivid's video and the loopback card's audio.
#   check-recording.sh FILE.avi
set -euo pipefail
f=$1
[ -s "$f" ] || { echo "check-recording: $f missing or empty"; exit 1; }
fail=0
expect() {  # stream-type field expected
  got=$(ffprobe -v error -select_streams "$1" -show_entries stream="$2" -of default=nw=1:nk=1 "$f" | head -n 1)
  if [ "$got" != "$3" ]; then echo "check-recording: $1 $2 is '$got', expected '$3'"; fail=1; fi
}
ffprobe -v error -show_streams "$f" >/dev/null || { echo "check-recording: ffprobe cannot read $f"; exit 1; }
expect v codec_name rawvideo
expect v width 320
expect v height 240
expect a codec_name pcm_s16le
expect a sample_rate 44100
expect a channels 2
frames=$(ffprobe -v error -count_packets -select_streams v -show_entries stream=nb_read_packets -of csv=p=0 "$f")
dur=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$f")
echo "check-recording: $frames video packets, ${dur}s"
awk -v d="$dur" 'BEGIN{exit !(d > 4.0 && d < 7.0)}' || { echo "check-recording: duration $dur is not about 5 s"; fail=1; }
[ "${frames:-0}" -ge 50 ] || { echo "check-recording: only $frames video packets"; fail=1; }
[ $fail -eq 0 ] && echo "check-recording: $f passes"
exit $fail
