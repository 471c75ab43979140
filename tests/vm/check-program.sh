#!/usr/bin/env bash
# Host side of the program's VM session (run-program-suite.sh): what ZorvCap
# left in the guest, judged by ffprobe, ffmpeg and Pillow.
#   check-program.sh FOLDER
#   recording.avi  the last of three record/stop cycles: vivid's video and the
#                  loopback card's sound (speaker-test's sine, not silence)
#   still.bmp      Save Single Frame at the view's 640 x 480
#   unplugged.avi  the recording vivid was unplugged from: readable, with the
#                  frames before the unplug
set -uo pipefail
d=$1
fail=0
say() { echo "check-program: $*"; }
bad() { say "$*"; fail=1; }

f=$d/recording.avi
if [ -s "$f" ]; then
  streams=$(ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 "$f" | tr '\n' ' ')
  [ "$streams" = "rawvideo,video pcm_s16le,audio " ] || bad "recording.avi has streams '$streams'"
  errors=$(ffmpeg -nostdin -v error -i "$f" -f null - 2>&1)
  [ -z "$errors" ] || bad "recording.avi does not decode cleanly: $errors"
  peak=$(ffmpeg -nostdin -hide_banner -i "$f" -map 0:a -af volumedetect -f null - 2>&1 |
         sed -n 's/.*max_volume: \(-*[0-9.]*\) dB.*/\1/p')
  awk -v p="${peak:--999}" 'BEGIN{exit !(p > -30)}' || bad "recording.avi's sound peaks at ${peak:-?} dB: silent"
else
  bad "recording.avi missing"
fi

f=$d/still.bmp
if [ -s "$f" ]; then
  got=$(/usr/bin/python3 -c "from PIL import Image; im=Image.open('$f'); im.load(); \
print(im.format, im.size[0], im.size[1], len(im.getcolors(1 << 24)) >= 8)" 2>&1)
  [ "$got" = "BMP 640 480 True" ] || bad "still.bmp reads as '$got'"
else
  bad "still.bmp missing"
fi

f=$d/unplugged.avi
if [ -s "$f" ]; then
  frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$f")
  say "unplugged.avi holds $frames frames"
  [ "${frames:-0}" -ge 20 ] || bad "unplugged.avi holds only ${frames:-no} frames of the 2 s before the unplug"
  errors=$(ffmpeg -nostdin -v error -i "$f" -f null - 2>&1)
  [ -z "$errors" ] || bad "unplugged.avi does not decode cleanly: $errors"
else
  bad "unplugged.avi missing"
fi
[ $fail -eq 0 ] && say "$d passes"
exit $fail
