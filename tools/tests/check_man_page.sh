#!/bin/sh
# The generated man page renders without warnings and holds every command and
# every option that the tool's help lists.
#   check_man_page.sh TGATOOL PAGE
set -eu
tool=$1 page=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l $page failed"
[ -z "$warnings" ] || fail "man -l $page warns: $warnings"
# Wide lines, so that no name is broken at a line end.
text=$(MANWIDTH=1000 man -l "$page" 2>/dev/null)
commands=$("$tool" --help | awk '/^[A-Za-z].*:$/ { inside = ($0 == "Subcommands:"); next }
                                inside && /^  [a-z]/ { print $1 }')
[ -n "$commands" ] || fail "no commands in $tool --help"
# The examples of a help text, one a line, without the words beside them.
examples() {
    awk '/^[A-Za-z].*:$/ { inside = ($0 == "Examples:"); next }
         inside && /^  [^ -]/ { sub(/^  /, ""); sub(/   +.*/, ""); print }'
}
# Every example stands whole on a line of the page (none run into another).
check_examples() {  # help text
    printf '%s\n' "$1" | examples | sed "s|$tool|tgatool|g" | while IFS= read -r example; do
        printf '%s\n' "$text" | awk -v e="$example" '
            { line = $0; sub(/^ +/, "", line); sub(/ +$/, "", line)
              if (line == e || index(line, e "  ") == 1) found = 1 }
            END { exit !found }' ||
            { echo "FAIL: the example '$example' is not on a line of its own"; exit 1; }
    done
}
check_examples "$("$tool" --help)" || exit 1
for command in $commands; do
    [ "$command" = help ] && continue
    check_examples "$("$tool" "$command" --help)" || exit 1
    printf '%s\n' "$text" | grep -q "tgatool $command:" || fail "the page has no section for $command"
    for option in $("$tool" "$command" --help | awk '/^ +-/ { gsub(",", " ", $1); print $1 }'); do
        # Each option on the page within its command's section.
        printf '%s\n' "$text" | awk -v c="tgatool $command:" -v o="$option" '
            index($0, c) { inside = 1; next }
            /^   tgatool [a-z]+:/ { inside = 0 }
            inside && index($0, o) { found = 1 }
            END { exit !found }' || fail "the page lacks $option of $command"
    done
done
echo "ok: $(printf '%s\n' "$commands" | wc -w) commands and their options on the page"
