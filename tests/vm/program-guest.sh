#!/bin/sh
# Runs inside the guest (run-vm.sh): ZorvCap's session test on vivid, with
# sound playing into both sides of the ALSA loopback card (what is played
# into one device is captured from the other, and the program takes the
# first capture device it finds).
#   program-guest.sh BUILD_DIR TEST
export ZORV_BINARY_DIR="$1"
# The session's files on the build folder: the host judges what it keeps
# (ZORV_PROGRAM_OUT), and the rest is there to look at after a failure.
export TMPDIR="$1/vm-output/program"
export ZORV_PROGRAM_OUT="$TMPDIR"
speaker-test -D hw:Loopback,0 -c 2 -r 44100 -F S16_LE -t sine >/dev/null 2>&1 &
a=$!
speaker-test -D hw:Loopback,1 -c 2 -r 44100 -F S16_LE -t sine >/dev/null 2>&1 &
b=$!
"$2" --gtest_color=no
rc=$?
kill $a $b 2>/dev/null
exit $rc
