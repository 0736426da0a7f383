# SPDX-License-Identifier: BSD-2-Clause
# Takes the example of a manual page: in section EXAMPLES, the first literal display (.Bd
# -literal) is written to the file `program`, the second, when there is one, to `output`. In
# them a line may begin with \& (removed) and \e stands for a backslash; any other escape is an
# error, since the program would not read as printed. Exit status: 0, or 2 without a program, or
# 3 for another escape (said on standard error).
#
#   awk -v program=prog.c -v output=expected -f examples.awk page.3

function unescape(line,    text, at, next_char) {
  if (substr(line, 1, 2) == "\\&")
    line = substr(line, 3)
  text = ""
  while ((at = index(line, "\\")) > 0) {
    next_char = substr(line, at + 1, 1)
    if (next_char != "e") {
      print "line " NR ": the escape \\" next_char " (only \\e and a leading \\& are read): " \
        $0 | "cat 1>&2"
      bad = 1
      exit 3
    }
    text = text substr(line, 1, at - 1) "\\"
    line = substr(line, at + 2)
  }
  return text line
}

/^\.Sh[ \t]/ {
  section = $0
  sub(/^\.Sh[ \t]+/, "", section)
  in_examples = (section == "EXAMPLES")
  next
}
in_examples && !in_block && /^\.Bd[ \t]+-literal([ \t]|$)/ {
  blocks++
  in_block = 1
  next
}
in_block && /^\.Ed([ \t]|$)/ {
  in_block = 0
  next
}
in_block && blocks == 1 { print unescape($0) > program }
in_block && blocks == 2 { print unescape($0) > output }

END {
  if (bad)
    exit 3
  if (blocks == 0)
    exit 2
}
