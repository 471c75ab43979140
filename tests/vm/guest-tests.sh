#!/bin/sh
# Runs inside the guest (run-vm.sh): each test program in turn, all of them
# even when one fails; exits 1 if any failed.
#   guest-tests.sh RECORDING.avi TEST [TEST...]
# The recording path reaches the filter tests through ZORV_FILTERS_AVI.
export ZORV_FILTERS_AVI="$1"
shift
rc=0
for t in "$@"; do
  echo "=== $t"
  "$t" --gtest_color=no || rc=1
done
exit $rc
