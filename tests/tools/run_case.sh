#!/usr/bin/env bash
# Runs one end-to-end case of the tessera tool (a file under cli/) and
# checks what it printed against the files beside it.
# usage: run_case.sh CASE.sh TOOL IMAGE_COMPARE WORK_ROOT CORPUS_DIR HAVE_PNG
#
# A case is a small shell script run in an empty directory of its own with
# the helpers of common.sh; $T is the tool, $CMP the stb_image checker,
# $CORPUS the corpus. Its standard output, standard error and exit status
# are compared with these files beside it, where they exist:
#   CASE.sh.stdout.exact, CASE.sh.stderr.exact  the whole text, exactly
#   CASE.sh.stdout.glob,  CASE.sh.stderr.glob   line by line as shell
#       patterns (* matches anything); a line "..." matches any lines
#   CASE.sh.exit                                the exit status (default 0)
# In the captured text the corpus directory reads CORPUS. A helper's check
# that fails (fail) ends the case with status 99; "requires png" skips it
# (status 77) in a build without PNG.
set -u
case_file=$1
export T=$2 CMP=$3 CORPUS=$5 TESSERA_PNG=$6
here=$(cd "$(dirname "$0")" && pwd)
cases_dir=$here/cli
case_file=$(cd "$(dirname "$case_file")" && pwd)/$(basename "$case_file")
export CASE=${case_file#"$cases_dir"/}
root=$4/${CASE%.sh}
rm -rf "$root"
mkdir -p "$root/work"
cd "$root/work" || exit 1

bash -c '. "$1" && . "$2"' case "$here/common.sh" "$case_file" \
  >"$root/stdout" 2>"$root/stderr" </dev/null
status=$?
[ "$status" -eq 77 ] && { cat "$root/stdout"; exit 77; }

problems=0
report() {
  echo "FAIL [$CASE]: $1" >&2
  problems=$((problems + 1))
}
# Lines of $2 against the patterns of $1.
glob_match() {
  local -a want got
  mapfile -t want <"$1"
  mapfile -t got <"$2"
  local i=0 j=0 n=${#want[@]} m=${#got[@]}
  while ((i < n)); do
    if [[ ${want[i]} == "..." ]]; then
      ((i++))
      ((i == n)) && return 0
      while ((j < m)) && [[ ${got[j]} != ${want[i]} ]]; do ((j++)); done
      ((j < m)) || return 1
    elif ((j >= m)) || [[ ${got[j]} != ${want[i]} ]]; then
      return 1
    fi
    ((i++, j++))
  done
  ((j == m))
}

want_status=0
[ -f "$case_file.exit" ] && want_status=$(cat "$case_file.exit")
if [ "$status" -eq 99 ]; then
  report "a check of the case failed"
elif [ "$status" -ne "$want_status" ]; then
  report "exit status $status, expected $want_status"
fi
for channel in stdout stderr; do
  text=$(cat "$root/$channel")
  printf '%s\n' "${text//"$CORPUS"/CORPUS}" >"$root/$channel.seen"
  [ -n "$text" ] || : >"$root/$channel.seen"
  if [ -f "$case_file.$channel.exact" ]; then
    diff -u "$case_file.$channel.exact" "$root/$channel.seen" >"$root/$channel.diff" ||
      { report "$channel differs from $CASE.$channel.exact:"; cat "$root/$channel.diff" >&2; }
  elif [ -f "$case_file.$channel.glob" ]; then
    glob_match "$case_file.$channel.glob" "$root/$channel.seen" ||
      report "$channel does not match $CASE.$channel.glob"
  fi
done
if [ "$problems" -ne 0 ]; then
  for channel in stdout stderr; do
    echo "---- $channel of the case ----" >&2
    cat "$root/$channel.seen" >&2
  done
  exit 1
fi
exit 0
