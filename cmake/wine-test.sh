#!/bin/sh
# Runs a Windows test program under Wine for ctest and gtest discovery:
#   wine-test.sh WINE PROGRAM [ARGS...]
# Standard output streams through as it comes; standard error follows it.
#
# The one status changed: now and then (seen once, on a loaded machine)
# Wine's own loader fails an assertion in glibc's _dl_fini while the Unix
# process ends, after the Windows program has finished and returned, and the
# run ends in failure. A GoogleTest program that printed its PASSED summary
# and no FAILED line has reported every test it ran as passed by then; that
# one crash (the assertion in its standard error) counts as the pass it
# reported, with a note saying so. Any other failure, and this crash after
# anything but a reported pass (a listing, a failed test), keeps its status.
#
# The one retry: a program that ends in failure having written nothing at
# all, on either stream, never ran (a GoogleTest program prints its first
# line before any test code, and the tool always says why it fails): Wine
# did not start it (seen on a loaded machine). It is started once more, with
# a note; a program that fails silently twice fails.
set -u
wine=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/wine-test.XXXXXX") || exit 125
trap 'rm -rf "$work"' EXIT
run() {
    {
        "$wine" "$@" 2>"$work/err"
        echo $? >"$work/status"
    } | tee "$work/out"
    cat "$work/err" >&2
    status=$(cat "$work/status")
}
run "$@"
if [ "$status" -ne 0 ] && [ ! -s "$work/out" ] && [ ! -s "$work/err" ]; then
    echo "wine-test.sh: the program ended with status $status before writing anything (Wine did not start it); started once more" >&2
    run "$@"
fi
if [ "$status" -ne 0 ] &&
    grep -q '_dl_fini: Assertion' "$work/err" &&
    grep -q '^\[  PASSED  \] ' "$work/out" &&
    ! grep -q '^\[  FAILED  \] ' "$work/out"; then
    echo "wine-test.sh: Wine's loader failed an assertion in _dl_fini after the program reported a pass; counted as the pass it reported" >&2
    exit 0
fi
exit "$status"
