#!/bin/sh
# The whole help of tgatool in one text, for help2man to make the man page
# from: `tgatool --help`, then each command's `--help` under its own heading.
#   TGATOOL=path/to/tgatool tools/help-text.sh --help
# The tool's path is shown as plain "tgatool".
set -eu
tool=${TGATOOL:?TGATOOL names the tgatool to describe}
case "${1:-}" in
    --help) ;;
    *) echo "usage: TGATOOL=PATH $0 --help" >&2; exit 2 ;;
esac
# The tool's path as plain "tgatool"; an example without words beside it
# stands in a paragraph of its own (help2man would run it into the next).
plain() {
    sed "s|$tool|tgatool|g" | awk '/^[A-Za-z].*:$/ { examples = ($0 == "Examples:") }
        examples && /^  [^ -]/ && !/[^ ]   +[^ ]/ { print ""; print; print ""; next }
        { print }'
}
"$tool" --help | plain
# The command names: the first word of each line under the "Subcommands:" heading.
commands=$("$tool" --help | awk '/^[A-Za-z].*:$/ { inside = ($0 == "Subcommands:"); next }
                               inside && /^  [a-z]/ { print $1 }')
[ -n "$commands" ] || { echo "$0: no commands found in the help of $tool" >&2; exit 1; }
for command in $commands; do
    [ "$command" = help ] && continue
    echo
    echo "tgatool $command:"
    # Each command's headings are its own ("Options of decode:"); lines that
    # start at the margin (the summary and usage) become their own paragraphs.
    "$tool" "$command" --help | plain | sed -e "s/^\([A-Z][a-z]*\):\$/\1 of $command:/" \
        -e '/^[^ ].*[^:]$/{s/^/  /;G;}'
done
