#!/bin/bash
# Bash completion of tgatool: what it offers after each command line below.
#   check_completion.sh TGATOOL COMPLETION_FILE
set -u
tool=$1
# shellcheck source=/dev/null
. "$2"
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
mkdir "$folder/out" "$folder/other" "$folder/enc"
touch "$folder/file.tga" "$folder/FILE2.TGA" "$folder/pic.png" "$folder/notes.txt"

failed=0
# The words after the tool, the last being the one completed; the words offered.
while IFS='|' read -r line expected; do
    read -r -a words <<<"$line"
    [[ $line == *' ' ]] && words+=("")
    COMP_WORDS=("$tool" "${words[@]}")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _tgatool
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
    want=$(printf '%s\n' $expected | sort | xargs)
    if [[ $got != "$want" ]]; then
        echo "FAIL: tgatool $line<TAB> offers '$got', expected '$want'"
        failed=1
    fi
done <<EOF_CASES
de|decode
help con|convert
v|verify
--filter lib.so en|encode
convert --r|--raw --rle
convert a.tga --de|--depth
info --j|--jobs --json
decode --alpha |auto keep drop
encode --depth 1|16
decode --level |0 1 2 3 4 5 6 7 8 9
decode -o $folder/o|$folder/other $folder/out
decode -o $folder/e|$folder/enc
verify $folder/f|$folder/file.tga
verify $folder/F|$folder/FILE2.TGA
decode $folder/|$folder/enc $folder/other $folder/out $folder/file.tga $folder/FILE2.TGA
encode $folder/|$folder/enc $folder/other $folder/out $folder/pic.png
info --files-from $folder/n|$folder/notes.txt
EOF_CASES
exit $failed
