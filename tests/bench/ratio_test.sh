#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# bench_ratio on small rounds files made here: the median of the per-round ratios, the verdict
# for an interval that lies within, beyond or across the target (with either operator), the
# rounds it asks for when undecided, and its refusals.
# Arguments: the bench_ratio program, a scratch directory.
set -euo pipefail
ratio=$1 scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# NAME COUNT LOW HIGH: a rounds file whose per-round ratio of column a to column b runs evenly
# from LOW to HIGH over COUNT rounds, in a scrambled order; the columns stand apart from the order
# of the arguments, with another one between them, so that they are found by name.
rounds() {
  awk -v n="$2" -v low="$3" -v high="$4" 'BEGIN {
    print "b\tother\ta"
    for (i = 0; i < n; i++) {
      k = (i * 7) % n  # 7 is prime to every count used here
      r = low + (high - low) * k / (n - 1)
      printf "%.1f\t%.1f\t%.4f\n", 1000, 5, 1000 * r
    }
  }' > "$scratch/$1"
}
rounds even 4 1.0 2.0          # ratios 1, 1.333, 1.667, 2: the median lies between two rounds
rounds within 41 0.85 0.95     # clearly under 1.02
rounds beyond 41 1.15 1.25     # clearly over 1.02
rounds across 41 0.80 1.20     # median 1.00, interval about 0.94-1.06
rounds large 41 52 60          # median 56, for >= 50
rounds small 41 40 46          # median 43, for >= 50
rounds around 41 44 56         # median 50, interval about 48-52
printf 'a\tb\n' > "$scratch/header-only"

# FILE OPERATOR LIMIT | verdict | figure (or "-" for any) | more_rounds: 0, "+" (some) or -1
cases=(
  "even <= 2|met|1.5000|0"  # the interval reaches the limit itself: that still meets "<="
  "within <= 1.02|met|-|0"
  "beyond <= 1.02|missed|-|0"
  "across <= 1.02|undecided|1.0000|+"
  "across <= 1.00|undecided|1.0000|-1"
  "large >= 50|met|56.0000|0"
  "small >= 50|missed|43.0000|0"
  "around >= 49|undecided|50.0000|+"
  "around >= 51|undecided|50.0000|+"
)
for case in "${cases[@]}"; do
  IFS='|' read -r call want_verdict want_figure want_more <<<"$case"
  read -r file operator limit <<<"$call"
  if ! out=$("$ratio" "$scratch/$file" a b "$operator" "$limit" 2>&1); then
    fail "$call: exited with status $?: $out"
    continue
  fi
  read -r figure low high verdict count more <<<"$out"
  [ "$verdict" = "$want_verdict" ] || fail "$call: verdict \"$verdict\", wanted $want_verdict ($out)"
  [ "$want_figure" = - ] || [ "$figure" = "$want_figure" ] \
    || fail "$call: ratio $figure, wanted $want_figure ($out)"
  awk -v f="$figure" -v l="$low" -v h="$high" 'BEGIN { exit !(l <= f && f <= h) }' \
    || fail "$call: the interval $low-$high does not hold the ratio $figure"
  [ "$count" = "$(( $(wc -l < "$scratch/$file") - 1 ))" ] || fail "$call: $count rounds counted"
  case $want_more in
    +) [ "$more" -gt 0 ] || fail "$call: more rounds $more, wanted a positive count ($out)" ;;
    *) [ "$more" = "$want_more" ] || fail "$call: more rounds $more, wanted $want_more ($out)" ;;
  esac
done

# ARGUMENTS... | exit status | a word of the message
refusals=(
  "within a zz <= 1|1|no column zz"
  "absent a b <= 1|1|absent: No such file"
  "header-only a b <= 1|1|no rounds"
  "within a b < 1|2|Usage"
  "within a b => 1|2|Usage"
  "within a b <= x|2|Usage"
)
for case in "${refusals[@]}"; do
  IFS='|' read -r call want_status want_message <<<"$case"
  read -r file rest <<<"$call"
  read -ra arguments <<<"$rest"
  status=0
  out=$("$ratio" "$scratch/$file" "${arguments[@]}" 2>&1) || status=$?
  [ "$status" = "$want_status" ] || fail "$call: exit status $status, wanted $want_status ($out)"
  [[ $out == *"$want_message"* ]] || fail "$call: said \"$out\", wanted \"$want_message\""
done

if [ $failures -gt 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "bench_ratio: ${#cases[@]} verdicts and ${#refusals[@]} refusals as expected"
