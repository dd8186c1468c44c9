#!/usr/bin/env bash
# tools/winerun's verdict on a test program (the exe named as the argument, with the probe
# children of test_completion): a program that ends without writing its result fails whatever
# its status, a result is what the run returns, and an end that goes wrong after it is said.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
exe=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
# Output goes to a file, never a pipe: a Wine process that the run starts (the prefix's
# services, when its server was not running) keeps what it inherited open.
out=$work/out

# verdict WHAT WANTED_STATUS WANTED_TEXT STATUS: judges a run whose output is in $out (and
# holds WANTED_TEXT unless that is empty).
verdict() {
    if [ "$4" != "$2" ] || { [ -n "$3" ] && ! grep -qF -- "$3" "$out"; }; then
        echo "FAILED: $1: status $4 (wanted $2), output wanted to hold \"$3\":"
        cat "$out"
        failed=1
    else
        echo "ok: $1"
    fi
}

# check WHAT WANTED_STATUS WANTED_TEXT ARGS...: runs the exe with ARGS under tools/winerun.
check() {
    local status=0
    "$root/tools/winerun" "$exe" "${@:4}" >"$out" 2>&1 </dev/null || status=$?
    verdict "$1" "$2" "$3" "$status"
}
check "ends 0 before its result" 1 "ended with status 0 without writing its result" --qc-child=end_early
check "a failed result is the run's" 3 "" --qc-child=result_then_end 3 3
check "ends 5 after a result of 0" 5 "ended with status 5 after its exit code 0 was set" --qc-child=result_then_end 0 5
check "ends 0 after a result of 2" 2 "ended with status 0 after its exit code 2 was set" --qc-child=result_then_end 2 0
check "a whole run" 0 "[  PASSED  ] 1 test" --gtest_filter=SplitMix.MatchesReferenceOutput

# Killed by a signal once its result is written: the probe says when, and its Wine process
# (the one child of this run of tools/winerun) is killed.
ready=$work/ready
status=0
"$root/tools/winerun" "$exe" --qc-child=result_then_end 0 signal "Z:${ready//\//\\}" >"$out" 2>&1 </dev/null &
run=$!
for _ in $(seq 1 600); do
    [ -e "$ready" ] && break
    kill -0 "$run" 2>/dev/null || break
    sleep 0.1
done
if [ -e "$ready" ]; then
    for child in $(ps -o pid= --ppid "$run"); do kill -KILL "$child" 2>/dev/null || true; done
fi
wait "$run" || status=$?
verdict "dies of a signal after a result of 0" 0 "signal 9 after its exit code 0 was set" "$status"
exit $failed
