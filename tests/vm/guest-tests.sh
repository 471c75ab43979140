#!/bin/sh
# Runs inside the guest (run-vm.sh): each test program in turn, all of them
# even when one fails; exits 1 if any failed.
#   guest-tests.sh RECORDING.avi FAULTS_DIR TEST|@reload-vivid [...]
# The recording path reaches the filter tests through ZORV_FILTERS_AVI, the
# folder for the fault recordings through ZORV_FAULTS_DIR. "@reload-vivid"
# (after a test that unplugs the card) ends this run and asks the guest's
# init for the driver back; the next run goes on after it.
export ZORV_FILTERS_AVI="$1"
export ZORV_FAULTS_DIR="$2"
shift 2
progress=/tmp/zorv-guest-progress
failed=/tmp/zorv-guest-failed
done_before=$(cat "$progress" 2>/dev/null || echo 0)
rc=0
[ -f "$failed" ] && rc=1
n=0
for t in "$@"; do
  n=$((n + 1))
  [ "$n" -le "$done_before" ] && continue
  echo "$n" > "$progress"
  if [ "$t" = "@reload-vivid" ]; then
    touch /tmp/zorv-reload-vivid
    exit $rc
  fi
  echo "=== $t"
  "$t" --gtest_color=no || { rc=1; touch "$failed"; }
done
exit $rc
