#!/bin/sh
# The --help text of the program KESTRELIX_MAN_PROGRAM names, run with this
# script's arguments, rewritten so that help2man makes a good page of it:
#   - the first line (the title, which the page's NAME section holds) goes;
#   - a heading of the program's own, a line of capitals such as
#     "EXIT STATUS", becomes *EXIT STATUS*, which help2man makes a section;
#   - under those headings, paragraphs that do not begin with an option
#     ("  --name ARG  what it does") lose their two-space indent, so that
#     help2man fills them as plain paragraphs;
#   - lines that begin with the same word as the line before or after them
#     (example commands, output formats) become paragraphs of their own,
#     one line each, instead of being filled into one.
set -eu
text=$("$KESTRELIX_MAN_PROGRAM" "$@")
printf '%s\n' "$text" | awk '
  NR > 1 { line[++n] = $0 }
  function first_word(s) { sub(/^ +/, "", s); sub(/ .*/, "", s); return s }
  function heading(s) { return s ~ /^[A-Z][A-Z ]*[A-Z]$/ }
  END {
    footer = 0
    for (i = 1; i <= n; i++) {
      l = line[i]
      if (heading(l)) { print "*" l "*"; footer = 1; continue }
      if (!footer || l == "") { print l; continue }
      if (line[i - 1] == "" || heading(line[i - 1])) options = l ~ /^  -[^ ].*[^ ]  +[^ ]/
      if (options) { print l; continue }
      w = first_word(l)
      if ((i > 1 && line[i - 1] != "" && first_word(line[i - 1]) == w) ||
          (i < n && line[i + 1] != "" && first_word(line[i + 1]) == w)) {
        print ""; print l; print ""
        continue
      }
      sub(/^  /, "", l)
      print l
    }
  }'
