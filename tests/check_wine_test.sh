#!/bin/sh
# cmake/wine-test.sh passes on what the program says and its status, except
# for a crash of Wine's loader at exit after a reported pass. A stand-in for
# Wine plays each case: what it prints on stdout and stderr, how it ends.
#   check_wine_test.sh WINE_TEST_SH
set -u
runner=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/check-wine-test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
fake=$work/fake-wine
cat >"$fake" <<'EOF'
#!/bin/sh
# fake-wine OUT ERR HOW: prints OUT and ERR, then exits with HOW or is
# killed by the signal HOW names.
printf '%b' "$1"
printf '%b' "$2" >&2
case $3 in
ABRT | SEGV) kill -s "$3" $$ ;;
*) exit "$3" ;;
esac
EOF
chmod +x "$fake"

passed='[==========] 1 test from 1 test suite ran.\n[  PASSED  ] 1 test.\n'
failed='[  FAILED  ] T.x\n[==========] 1 test from 1 test suite ran.\n[  PASSED  ] 0 tests.\n[  FAILED  ] 1 test, listed below:\n'
assertion="wine64: ../elf/dl-fini.c:87: _dl_fini: Assertion \`ns != LM_ID_BASE || i == nloaded' failed!\n"
problems=0
# what the program prints | its stderr | how it ends | the status expected
check() {
    "$runner" "$fake" "$1" "$2" "$3" >"$work/out" 2>"$work/err"
    status=$?
    if [ "$status" -ne "$4" ]; then
        echo "FAIL: ended by $3 after $(head -c 60 "$work/out" | tr '\n' ' '): status $status, expected $4"
        problems=$((problems + 1))
    fi
    # Every word reaches ctest unchanged.
    if [ "$(cat "$work/out")" != "$(printf '%b' "$1")" ] ||
        { [ -n "$2" ] && ! grep -qF "$(printf '%b' "$2" | head -n 1)" "$work/err"; }; then
        echo "FAIL: ended by $3: the program's words did not come through"
        problems=$((problems + 1))
    fi
}
check "$passed" "" 0 0
check "$failed" "" 1 1
check "$passed" "$assertion" ABRT 0
check "$passed" "$assertion" 1 0
# The same crash after a failed test, or with no summary (a test listing
# cut short): the failure stands.
check "$failed" "$assertion" ABRT 134
check 'T.\n  x\n' "$assertion" ABRT 134
# Another crash after the pass, or a pass with another error: not Wine's loader.
check "$passed" "wine: Unhandled page fault\n" SEGV 139
check "$passed" "" 3 3
# A PASSED line that the program did not print at the start of a line.
check "note: [  PASSED  ] 1 test.\n" "$assertion" ABRT 134

# A start that Wine fails (no word on either stream) is made once more; a
# program that fails silently every time still fails.
flaky=$work/flaky-wine
printf '%s\n' '#!/bin/sh' \
    '# flaky-wine STATE: silent and failing on its first start, passing on the next.' \
    'if [ ! -e "$1" ]; then : >"$1"; exit 1; fi' \
    "printf '%b' '$passed'" >"$flaky"
chmod +x "$flaky"
"$runner" "$flaky" "$work/started" >"$work/out" 2>"$work/err"
status=$?
if [ "$status" -ne 0 ] || ! grep -q "started once more" "$work/err" || ! grep -q 'PASSED' "$work/out"; then
    echo "FAIL: a start that Wine failed silently was not made once more (status $status)"
    problems=$((problems + 1))
fi
check "" "" 1 1
check "" "" ABRT 134

"$runner" "$fake" "$passed" "$assertion" ABRT 2>&1 >/dev/null | grep -q "counted as the pass it reported" ||
    { echo "FAIL: no note when a crash is counted as a pass"; problems=$((problems + 1)); }
[ "$problems" -eq 0 ] && echo "wine-test.sh: every case as expected"
[ "$problems" -eq 0 ]
