# Without -j a batch runs one worker per CPU the process may use (its
# affinity mask, as taskset sets it), not one per CPU of the machine. The
# inputs are pipes, so every worker waits on one while its threads are
# counted.
command -v taskset >/dev/null || { echo "skipped: no taskset"; exit 77; }
mask=$(taskset -pc $$ | sed 's/.*: //')
cpu=${mask%%[-,]*}
mkfifo a.jpg b.jpg c.jpg
taskset -c "$cpu" "$T" decompress a.jpg b.jpg c.jpg --out-dir out 2>err.txt &
pid=$!
sleep 0.3
echo "threads on one CPU: $(ls /proc/$pid/task | wc -l)"
: >a.jpg & : >b.jpg & : >c.jpg &  # empty inputs end the run
wait "$pid"
echo "exit $?"
