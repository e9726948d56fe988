#!/usr/bin/env bash
# The manual page against the tool: every option --help lists heads an item of the page's own (the tag of a .TP
# paragraph, not a mention elsewhere), the page names the version the tool reports, and groff formats it without
# a warning.
#   check_man_page.sh TOOL PAGE
set -uo pipefail
tool=$1 page=$2

# --help's option lines start with blanks and a dash; their names come before the description's column, joined
# by ", " ("-r, --ratio R", "-h, --help, --version").
options=$("$tool" --help | awk '/^ +-/ {
    sub(/^ +/, ""); split($0, column, /   +/); n = split(column[1], names, /, /)
    for (i = 1; i <= n; i++) { split(names[i], word, " "); print word[1] } }')
[ -n "$options" ] || { echo "FAILED: no options found in $tool --help" >&2; exit 1; }

# The page's item headings (the line after each .TP) as they read: \- is a dash, \f. a change of font.
headings=$(awk 'tag { print } { tag = ($0 == ".TP") }' "$page" | sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g')
failures=()
for option in $options; do
    grep -qE -- "(^|[^[:alnum:]-])$option([^[:alnum:]-]|\$)" <<<"$headings" ||
        failures+=("$option, which --help lists, has no item of its own in $page")
done
echo "options of --help: $(echo $options)"

version=$("$tool" --version | awk '{ print $2 }')
grep -q "^\.TH .*\"mpeg2requant $version\"" "$page" || failures+=("the page's title does not name version $version")

warnings=$(groff -man -ww -z "$page" 2>&1)
[ -z "$warnings" ] || failures+=("groff warns about $page: $warnings")

if [ ${#failures[@]} -gt 0 ]; then
    printf 'FAILED: %s\n' "${failures[@]}" >&2
    exit 1
fi
echo "every option of --help has its item in the page, which names version $version and formats cleanly"
