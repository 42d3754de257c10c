# Sourced by the shell test drivers (tests/consumers/run.sh,
# windows/tools/check_zip.sh): one line per check, "ok   WHAT" or
# "FAIL WHAT" and the end of the failing command's output, and a count of the
# failures in $failures.  Set EXPECT_LOG to a file for each check's output,
# and EXPECT_LABEL to put a name before each line.
failures=0
expect() {  # expect DESCRIPTION COMMAND...
    local description=$1
    shift
    if "$@" >"$EXPECT_LOG" 2>&1; then
        echo "${EXPECT_LABEL:-}ok   $description"
    else
        echo "${EXPECT_LABEL:-}FAIL $description"
        sed 's/^/     /' "$EXPECT_LOG" | tail -20
        failures=$((failures + 1))
    fi
}
