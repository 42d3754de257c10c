#!/usr/bin/env bash
# gpsh's script mode with no card: echo, comments, failures, -e and exit codes.
#   cli_test.sh GPSH
set -uo pipefail
gpsh=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/gpsh-cli.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -m 0700 "$work/devices"
export GPCARD_DEVICE_DIR="$work/devices"   # an empty directory: no card
failures=0

# expect NAME WANT_STATUS PATTERN... -- GPSH_ARGS...  (stdin: the script)
run() {
  local name=$1 want=$2; shift 2
  local patterns=()
  while [[ $1 != -- ]]; do patterns+=("$1"); shift; done
  shift
  local out status
  out=$("$gpsh" "$@" 2>&1); status=$?
  if [[ $status -ne $want ]]; then
    echo "FAIL $name: exit status $status, not $want"; echo "$out"; failures=$((failures + 1)); return
  fi
  for p in "${patterns[@]}"; do
    if [[ $p == !* ]]; then
      if grep -qF -- "${p:1}" <<<"$out"; then echo "FAIL $name: has '${p:1}'"; echo "$out"; failures=$((failures + 1)); return; fi
    elif ! grep -qF -- "$p" <<<"$out"; then
      echo "FAIL $name: lacks '$p'"; echo "$out"; failures=$((failures + 1)); return
    fi
  done
  echo "ok   $name"
}

run "no card: every call is -9, the run goes on, and its status is 1" 1 \
  "gpsh> cardinfo" "-9 (system error: no card, or the driver failed)" "gpsh> echo still here" "still here" -- <<'EOF2'
cardinfo
echo still here
EOF2

# The card is looked for once, when the library is loaded: the hint says so,
# once, on standard error.
hint=$("$gpsh" -q -c 'ren; ifc' 2>&1 >/dev/null)
if [[ $(grep -c 'no card was found when the library was' <<<"$hint") -eq 1 ]] &&
   grep -q 'start gpcard-sim first (with the' <<<"$hint" && grep -q 'then start gpsh again' <<<"$hint" &&
   grep -q -- '-9 for' <<<"$hint" && grep -q -- '-1 for init' <<<"$hint" && grep -q -- '-4 for arming' <<<"$hint" &&
   grep -q '0xFFF7' <<<"$hint"; then
  echo "ok   no card: the hint is given once in script mode, on standard error"
else
  echo "FAIL no card hint in script mode:"; echo "$hint"; failures=$((failures + 1))
fi

run "--version prints the version and exits 0" 0 "gpsh 1." -- --version </dev/null

run "a script whose commands failed exits 1, and runs to its end without -e" 1 "gpsh> red" "error: usage" "last" -- <<'EOF2'
red
echo last
EOF2

run "comments and blank lines are neither run nor echoed" 0 "gpsh> echo a" "!# a comment" -- <<'EOF2'
# a comment

echo a # and a comment after a command
EOF2

run "-q leaves the commands out" 0 "a" "!gpsh> " -- -q <<'EOF2'
echo a
EOF2

run "-e stops at the first failure with status 1" 1 "-9 (system error" "gpsh: stopped at the failed command" "!never" -- -e <<'EOF2'
ren
echo never
EOF2

run "a leading '-' keeps a failure from stopping -e" 0 "-9 (system error" "after" -- -e <<'EOF2'
-ren
echo after
EOF2

run "usage errors and unknown commands fail under -e" 1 "error: usage: red ADDR [SIZE]" "!next" -- -e <<'EOF2'
red
echo next
EOF2

run "unknown command" 1 "error: unknown command 'frobnicate'" -- -e <<'EOF2'
frobnicate
EOF2

run "a malformed line is reported" 1 "error: unterminated \" quote" -- -e <<'EOF2'
red "3
EOF2

run "quit ends the script" 0 "!after" -- <<'EOF2'
quit
echo after
EOF2

run "OutPort's failure is told from its value" 1 "0xFFF7 (failed: status -9" -- -e <<'EOF2'
outport 0x306 0x10
EOF2

run "the value helpers need no card" 0 "gpsh> strtodbl" "1" "0.5" -- -e <<'EOF2'
strtodbl 00 00 00 00 00 00 F0 3F
strtoflt 00 00 00 3F
EOF2

printf 'echo from a file\n' >"$work/script.gpsh"
run "-f runs a file" 0 "from a file" -- -f "$work/script.gpsh"
run "-c runs one-liners; '; ' ends a command, ';' before text stays in it" 0 \
  "gpsh> echo one" "one" "gpsh> echo *CLS;*ESE 1" "*CLS;*ESE 1" "gpsh> echo three;" "three;" "gpsh> echo four" -- \
  -c 'echo one; echo *CLS;*ESE 1;  echo three;; echo four;' </dev/null
run "-c with -e stops at the first failure" 1 "gpsh: stopped at the failed command" "!never" -- -e -c 'red; echo never' </dev/null
run "--help goes to standard output with status 0" 0 "usage: gpsh" "-c COMMANDS" -- --help </dev/null
help_out=$("$gpsh" --help 2>/dev/null)
if grep -q "usage: gpsh" <<<"$help_out"; then echo "ok   --help on standard output"; else echo "FAIL --help not on standard output"; failures=$((failures + 1)); fi
run "a missing file is an error that says why" 2 "cannot open $work/missing.gpsh: No such file or directory" -- \
  -f "$work/missing.gpsh" </dev/null
run "a directory is an error that says why" 2 "cannot open $work: Is a directory" -- -f "$work" </dev/null
printf 'echo one\n\n  ren  \nred\nfrobnicate x\n' >"$work/failing.gpsh"
run "a failing command of a script names its file and line, the status and its meaning" 1 \
  "$work/failing.gpsh:3: ren: -9 (system error: no card, or the driver failed)" \
  "$work/failing.gpsh:4: red: usage: red ADDR [SIZE]" "$work/failing.gpsh:5: frobnicate x: unknown command 'frobnicate'" -- \
  -q -f "$work/failing.gpsh" </dev/null
run "a script from standard input is named stdin" 1 "stdin:2: ren: -9 (system error" -- -q <<'EOF2'
echo a
ren
EOF2
run "an unknown option prints the usage" 2 "usage: gpsh" -- -z </dev/null
run "-f and -c together are refused" 2 "usage: gpsh" -- -f "$work/script.gpsh" -c 'echo x' </dev/null
run "query and scan check their words" 1 "error: usage: query ADDR TEXT" "error: usage: scan" -- <<'EOF2'
query 22
scan 5
EOF2
run "scan without a card stops at the first poll (0 is the own address)" 1 "   1: -9 (system error" "!0 devices" "! 2: -9" -- -c scan </dev/null

[[ $failures -eq 0 ]] || { echo "$failures failed"; exit 1; }
