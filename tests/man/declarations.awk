# SPDX-License-Identifier: BSD-2-Clause
# Lists the names of the functions and variables declared at file scope by a set of headers, one
# per line, from the output of the C preprocessor (cc -E) over them: only text that line markers
# place in a file under `under` is read, so what the system's headers declare is left out.
# Types (typedef, struct, union and enum declarations), enumerators and members are not names.
#
#   cc -E header.h | awk -v under=/prefix/include/tolv/ -f declarations.awk

function strip_balanced(text, keyword,    at, depth, i, c, out) {
  out = ""
  while ((at = index(text, keyword)) > 0) {
    out = out substr(text, 1, at - 1)
    text = substr(text, at + length(keyword))
    depth = 0
    for (i = 1; i <= length(text); i++) {
      c = substr(text, i, 1)
      if (c == "(") depth++
      else if (c == ")" && --depth == 0) break
      else if (depth == 0 && c !~ /[ \t]/) break
    }
    text = substr(text, i + 1)
  }
  return out text
}

# The declared name of one declaration (without its ";"), or "" for a type.
function declared(d,    at, before, after) {
  gsub(/\{[^{}]*\}/, "{}", d)  # innermost first: bodies nest
  while (d ~ /\{[^{}]*\{/) gsub(/\{[^{}]*\}/, "{}", d)
  gsub(/[ \t]+/, " ", d)
  sub(/^ /, "", d); sub(/ $/, "", d)
  if (d == "" || d ~ /^typedef /) return ""
  if (d ~ /^(struct|union|enum)( [A-Za-z_][A-Za-z0-9_]*)?( ?\{\})?$/) return ""
  sub(/ ?=.*$/, "", d)
  at = index(d, "(")
  if (at > 0) {
    before = substr(d, 1, at - 1)
    after = substr(d, at + 1)
    # A pointer declarator, "type (*name)(...)", names what it points through.
    if (after ~ /^ ?\*/) {
      sub(/^[ *]*((const|volatile|restrict) ?)*[ *]*/, "", after)
      match(after, /^[A-Za-z_][A-Za-z0-9_]*/)
      return substr(after, 1, RLENGTH)
    }
    sub(/ $/, "", before)
    match(before, /[A-Za-z_][A-Za-z0-9_]*$/)
    return RSTART ? substr(before, RSTART) : ""
  }
  sub(/ ?\[.*$/, "", d)
  match(d, /[A-Za-z_][A-Za-z0-9_]*$/)
  return RSTART ? substr(d, RSTART) : ""
}

/^# [0-9]+ "/ {
  file = $0
  sub(/^# [0-9]+ "/, "", file)
  sub(/".*$/, "", file)
  keep = (substr(file, 1, length(under)) == under)
  next
}
keep { text = text " " $0 }

END {
  text = strip_balanced(text, "__attribute__")
  text = strip_balanced(text, "__asm__")
  depth = 0
  current = ""
  for (i = 1; i <= length(text); i++) {
    c = substr(text, i, 1)
    current = current c
    if (c == "{") depth++
    else if (c == "}") {
      depth--
      # A function defined in the header (static inline) ends at its closing brace.
      if (depth == 0 && current ~ /\)[ \t]*\{.*\}$/ && current !~ /=/) {
        sub(/\{.*$/, "", current)
        name = declared(current)
        if (name != "") print name
        current = ""
      }
    } else if (c == ";" && depth == 0) {
      name = declared(substr(current, 1, length(current) - 1))
      if (name != "") print name
      current = ""
    }
  }
}
