# Helpers of the tool's end-to-end cases (sourced before each case; see
# run_case.sh). Every file the tool writes is read back with stb_image
# ($CMP), an independent decoder; exit statuses and error lines are checked
# as a user would see them.
set -u

fail() {
  echo "FAIL [$CASE]: $*" >&2
  exit 99
}
# Skips the case in a build without the feature (png).
requires() {
  if [ "$1" = png ] && [ "$TESSERA_PNG" != 1 ]; then
    echo "skipped: this build has no PNG support"
    exit 77
  fi
}
# Runs a command that must succeed.
run() {
  "$@" || fail "exit status $? from: $*"
}
# Runs a command with its output in out.txt and err.txt; checks the status.
expect_status() {
  local want=$1
  shift
  "$@" >out.txt 2>err.txt
  local got=$?
  if [ "$got" -ne "$want" ]; then
    cat err.txt >&2
    fail "expected exit status $want, got $got from: $*"
  fi
}
expect_in() {  # FILE TEXT: FILE contains TEXT
  grep -qF -- "$2" "$1" || { cat "$1" >&2; fail "'$2' not found in $1"; }
}
expect_not_in() {  # FILE TEXT: FILE does not contain TEXT
  ! grep -qF -- "$2" "$1" || { cat "$1" >&2; fail "'$2' found in $1"; }
}
# The error output is one line naming the file.
one_line_about() {  # (warnings before the error are their own lines)
  local lines
  lines=$(grep -vc ": warning: " err.txt)
  [ "$lines" -eq 1 ] || { cat err.txt >&2; fail "expected one error line, got $lines"; }
  expect_in err.txt "$1"
}
psnr_at_least() { run "$CMP" psnr "$1" "$2" "$3" >/dev/null; }
card() {  # WxH: the tool's own test card as card.ppm
  run "$T" demo --size "$1" --card card.ppm >/dev/null
}
# No temporary output file is left in the directory.
no_temp_files() {
  ! ls -a | grep -q 'tessera-' || fail "a temporary file was left: $(ls -a | grep 'tessera-')"
}
# COMMAND ARGS...: a usage mistake: exit 2, the complaint, then the usage line.
check_usage() {
  expect_status 2 "$T" "$@"
  expect_in err.txt "usage: tessera $1"
}
