# SIGINT, SIGTERM or SIGHUP in the middle of a write leaves no temporary
# file beside the output, in a single run or a batch (one per worker); the
# run ends as the signal ends it. The inputs are pipes that stall after the
# header, so that the outputs are open when the signal comes.
set -m  # background jobs keep SIGINT as it is, not ignored
card 256x256
run "$T" compress card.ppm -o c.jpg
half=$(($(wc -c <c.jpg) / 2))  # more than the source reads at once
stall() {  # FIFO: half of c.jpg, then nothing for a while
  { head -c "$half" c.jpg; exec sleep 20; } >"$1" &
  writers="$writers $!"
}
await_temp_files() {  # COUNT DIR: waits (5 s at most) for COUNT temporary files
  for _ in $(seq 100); do
    [ "$(ls -a "$2" | grep -c 'tessera-')" -ge "$1" ] && return 0
    sleep 0.05
  done
  fail "no temporary output in $2"
}
for sig in INT TERM HUP; do
  writers=""
  mkfifo one.fifo a.fifo b.fifo
  stall one.fifo
  "$T" decompress one.fifo -o one.ppm &
  pid=$!
  await_temp_files 1 .
  kill -s "$sig" "$pid"
  wait "$pid"
  echo "$sig, one file: exit $?, $(ls -a | grep -c 'tessera-') temporary files"
  stall a.fifo
  stall b.fifo
  "$T" decompress a.fifo b.fifo -j 2 --out-dir batch &
  pid=$!
  await_temp_files 2 batch
  kill -s "$sig" "$pid"
  wait "$pid"
  echo "$sig, batch: exit $?, $(ls -a batch | grep -c 'tessera-') temporary files"
  kill $writers 2>/dev/null
  wait 2>/dev/null
  rm -f ./*.fifo
done
[ ! -e one.ppm ] || fail "an interrupted run left its output"
