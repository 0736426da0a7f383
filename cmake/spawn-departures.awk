# SPDX-License-Identifier: BSD-2-Clause
# Copies a manual page, replacing a line `.\" @SPAWN_DEPARTURES@` with the departures table of
# doc/spawn-departures.md rendered in mdoc, so that the markdown stays the one place the table
# is written (the differential test reads it too). Plain POSIX awk:
#
#   awk -v table=doc/spawn-departures.md -v out=page.3 -f spawn-departures.awk page.3.in
#
# Each row becomes an item of a tag list: the behaviour as the tag, then the system's behaviour,
# ours and why, each as a paragraph. A backticked word becomes a macro: an error number .Er, an
# environment variable .Ev, another upper-case name .Dv, a lower-case name (or name(args)) .Fn,
# anything else .Ql. A page without the marker is copied as it is.

function fail(message) {
  print "spawn-departures.awk: " message | "cat 1>&2"
  close("cat 1>&2")
  failed = 1
  exit 1
}

function trim(text) {
  sub(/^[ \t]+/, "", text)
  sub(/[ \t]+$/, "", text)
  return text
}

# A word on a macro line that mdoc would take for a macro or a delimiter is escaped with \&.
function macro_word(word) {
  gsub(/\\/, "\\\\e", word)
  gsub(/"/, "\\\\(dq", word)
  if (word ~ /^[A-Z][a-z][a-z]?$/ || word ~ /^[.,:;()\[\]?!|]$/)
    word = "\\&" word
  return word
}

# One argument of a macro: quoted when it holds a blank.
function macro_argument(text) {
  text = macro_word(text)
  if (text ~ / /)
    text = "\"" text "\""
  return text
}

# The macro line (without its leading dot) for a backticked word.
function code_macro(code,    name, args, count, parts, i, line) {
  if (code ~ /^E[A-Z0-9]+$/)
    return "Er " code
  if (code ~ /^(PATH|TMPDIR|TMP|TEMP|HOME)$/)
    return "Ev " code
  if (code ~ /^[A-Z][A-Z0-9_]*$/)
    return "Dv " code
  if (code ~ /^[a-z_][a-z0-9_]*$/)
    return "Fn " code
  if (code ~ /^[a-z_][a-z0-9_]*\(.*\)$/) {
    name = code
    sub(/\(.*$/, "", name)
    args = code
    sub(/^[^(]*\(/, "", args)
    sub(/\)$/, "", args)
    line = "Fn " name
    count = split(args, parts, ",")
    for (i = 1; i <= count; i++)
      if (trim(parts[i]) != "")
        line = line " " macro_argument(trim(parts[i]))
    return line
  }
  return "Ql " macro_argument(code)
}

# Splits a cell into segments: kind[i] is "text" or "code". A code's opening delimiter (a "("
# right before it) and closing ones (punctuation right after it) become delimiter arguments of
# its macro, set in roman and without the blank a text line would put between them.
function segments(cell,    n, p, q, before, code, after, closing, c, opening) {
  n = 0
  while ((p = index(cell, "`")) > 0) {
    before = substr(cell, 1, p - 1)
    after = substr(cell, p + 1)
    q = index(after, "`")
    if (q == 0)
      fail("an unmatched ` in the table of " table ": " cell)
    code = substr(after, 1, q - 1)
    cell = substr(after, q + 1)
    opening = ""
    if (before ~ /[(\[]$/) {
      opening = substr(before, length(before)) " "
      before = substr(before, 1, length(before) - 1)
    }
    if (before != "") {
      n++
      kind[n] = "text"
      value[n] = before
    }
    closing = ""
    while (cell != "" && index(".,:;)]?!", substr(cell, 1, 1)) > 0) {
      closing = closing " " substr(cell, 1, 1)
      cell = substr(cell, 2)
    }
    # Anything else glued to the code ("`x`'s") follows it without a blank.
    if (cell != "" && cell !~ /^[ \t]/) {
      c = cell
      sub(/[ \t].*$/, "", c)
      closing = closing " Ns " macro_word(c)
      cell = substr(cell, length(c) + 1)
    }
    n++
    kind[n] = "code"
    value[n] = code_macro(code)
    # The opening delimiter goes between the macro's name and its argument.
    value[n] = substr(value[n], 1, 3) opening substr(value[n], 4) closing
  }
  if (cell != "") {
    n++
    kind[n] = "text"
    value[n] = cell
  }
  return n
}

# Text on lines of its own: a sentence starts a line, lines stay short, and a line that would
# begin with a control character is escaped.
function emit_text(text,    sentences, nsentences, s, words, count, i, line) {
  text = trim(text)
  gsub(/\\/, "\\\\e", text)
  gsub(/\. +/, ".\n", text)
  nsentences = split(text, sentences, /\n/)
  for (s = 1; s <= nsentences; s++) {
    count = split(sentences[s], words, /[ \t]+/)
    line = ""
    for (i = 1; i <= count; i++) {
      if (words[i] == "")
        continue
      if (line != "" && length(line) + 1 + length(words[i]) > 72) {
        emit_line(line)
        line = ""
      }
      line = (line == "" ? words[i] : line " " words[i])
    }
    if (line != "")
      emit_line(line)
  }
}

function emit_line(line) {
  if (line ~ /^[.']/)
    line = "\\&" line
  print line > out
}

function emit_block(cell,    n, i) {
  n = segments(cell)
  for (i = 1; i <= n; i++) {
    if (kind[i] == "text")
      emit_text(value[i])
    else
      print "." value[i] > out
  }
}

# The whole cell on the .It line, capitalised: text after a macro is brought back to roman with
# No.
function emit_tag(cell,    n, i, j, line, words, count, after_macro) {
  n = segments(cell)
  line = ".It"
  after_macro = 0
  for (i = 1; i <= n; i++) {
    if (kind[i] == "code") {
      line = line " " value[i]
      after_macro = 1
      continue
    }
    count = split(trim(value[i]), words, /[ \t]+/)
    if (count == 0)
      continue
    if (after_macro)
      line = line " No"
    else if (i == 1)
      words[1] = toupper(substr(words[1], 1, 1)) substr(words[1], 2)
    for (j = 1; j <= count; j++)
      line = line " " macro_word(words[j])
    after_macro = 0
  }
  print line > out
}

function cells(line, field,    count, i) {
  line = trim(line)
  if (line !~ /^\|.*\|$/)
    return 0
  line = substr(line, 2, length(line) - 2)
  count = split(line, field, /\|/)
  for (i = 1; i <= count; i++)
    field[i] = trim(field[i])
  return count
}

# Ends a cell with a full stop unless it ends a sentence already.
function sentence(text) {
  return text ~ /[.!?]$/ ? text : text "."
}

function emit_table(    line, field, count, rows, in_table, header) {
  header = "id|behaviour|the system|ours|why"
  in_table = 0
  rows = 0
  while ((getline line < table) > 0) {
    count = cells(line, field)
    if (!in_table) {
      if (count == 5 && tolower(field[1] "|" field[2] "|" field[3] "|" field[4] "|" field[5]) == header)
        in_table = 1
      continue
    }
    if (count == 0)
      break
    if (field[1] ~ /^-+$/)
      continue
    if (count != 5)
      fail(table ": a row of " count " cells, not 5: " line)
    rows++
    gsub(/`/, "", field[1])
    if (rows == 1)
      print ".Bl -tag -width Ds" > out
    print ".\\\" " field[1] > out
    emit_tag(field[2])
    printf ".Em The system :\n" > out
    emit_block(sentence(field[3]))
    print ".Pp" > out
    printf ".Em Ours :\n" > out
    emit_block(sentence(field[4]))
    print ".Pp" > out
    printf ".Em Why :\n" > out
    emit_block(sentence(field[5]))
  }
  close(table)
  if (!in_table)
    fail(table ": no table with the columns | id | behaviour | the system | ours | why |")
  if (rows == 0)
    fail(table ": the departures table has no rows")
  print ".El" > out
}

BEGIN {
  if (table == "" || out == "")
    fail("usage: awk -v table=<markdown> -v out=<page> -f spawn-departures.awk <page source>")
  printf "" > out
}

$0 == ".\\\" @SPAWN_DEPARTURES@" {
  emit_table()
  next
}

{ print > out }

END {
  if (!failed)
    close(out)
}
