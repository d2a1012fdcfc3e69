#!/bin/bash
# The simulator's speed figures for two builds side by side, in one run:
#   bench/compare.sh BEFORE_BUILD AFTER_BUILD [MIDI_FILE]
# Each build directory holds bench/bench_*, kelmidsim and the tests.
#  - host instructions per received byte (1 and 8 clients, persistence 0)
#    and per sent byte, by callgrind around SerialIsr / SendByte
#  - wall time of a 64 KB long message (bench_devices_throughput)
#  - LSR polling against real time, quiet and with 115.2k traffic
#  - ctest on two cores, wall time
#  - kelmidsim play, wall time per second of song (default: the longest
#    real file fetched into AFTER_BUILD/midi-data)
set -euo pipefail
before=$1
after=$2
midi=${3:-$after/midi-data/openttd-openmsx/run_for_your_life.mid}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

per_unit() {  # callgrind file, inclusive function, counted function
    python3 - "$@" <<'PY'
import re, subprocess, sys
f, top, unit = sys.argv[1:4]
out = subprocess.run(['callgrind_annotate', '--inclusive=yes', '--tree=none', '--threshold=100', f],
                     capture_output=True, text=True).stdout
total = 0
for l in out.splitlines():
    m = re.match(r'\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(\S.*)$', l)
    if m and top in m.group(2) and not m.group(2).startswith('=>'):
        total = int(m.group(1).replace(',', ''))
        break
names, cur, calls = {}, None, 0
for l in open(f):
    m = re.match(r'c?fn=\((\d+)\)(?: (.*))?', l)
    if m:
        if m.group(2): names[m.group(1)] = m.group(2).strip()
        cur = names.get(m.group(1)) if l.startswith('cfn') else None
        continue
    m = re.match(r'calls=(\d+)', l)
    if m and cur and cur.startswith(unit): calls += int(m.group(1))
print(round(total / calls) if calls else 'n/a')
PY
}

callgrind() {  # build, out name, toggle function, filter
    valgrind --tool=callgrind --callgrind-out-file="$work/$2" --toggle-collect="$3" \
        "$1/bench/bench_serial_paths" --benchmark_filter="$4" --benchmark_min_time=0.01 >/dev/null 2>&1
}

# The best of five runs: on a shared machine the others' load only ever
# slows a run down.  A benchmark that stops (an older build's may hit the
# watchdog) gives "failed" in its cell instead of ending the comparison.
bench_value() {  # program, filter, counter or "time"
    { "$1" --benchmark_filter="$2" --benchmark_repetitions=5 --benchmark_format=json 2>/dev/null || true; } |
        python3 -c "
import json, sys
try:
    runs = [b for b in json.load(sys.stdin)['benchmarks'] if b.get('run_type') == 'iteration']
except ValueError:
    runs = []
key = sys.argv[1]
scale = {'ns': 1e-9, 'us': 1e-6, 'ms': 1e-3, 's': 1.0}
def value(b):
    if key == 'time': return b['real_time']
    if key in b: return b[key]
    # Builds older than the counter: both LSR benches run five virtual seconds.
    if key == 'virtual_s/s': return 5.0 / (b['real_time'] * scale[b['time_unit']])
    raise KeyError(key)
if not runs:
    print('failed')
else:
    print('%.3g' % (min(map(value, runs)) if key == 'time' else max(map(value, runs))))" "$3"
}

song_s=$("$after/kelmidsim" play "$midi" --json | python3 -c "import json,sys; print(json.load(sys.stdin)['play']['song_ms']/1000)")

wall() {  # command, divisor, unit (s: seconds; ms: milliseconds per divisor)
    python3 - "$@" <<'PY'
import subprocess, sys, time
cmd, div, unit = sys.argv[1], float(sys.argv[2]), sys.argv[3]
t = time.monotonic()
subprocess.run(cmd, shell=True)
t = time.monotonic() - t
print('%.2f s' % t if unit == 's' else '%.3f ms' % (t * 1000 / div))
PY
}

row() { printf '| %-44s | %14s | %14s |\n' "$1" "$2" "$3"; }
row "figure" "before" "after"
row "---" "---" "---"
declare -A v
for side in before after; do
    b=${!side}
    callgrind "$b" rx1 'SerialIsr()' 'Receive.*clients:1/persistence:0$'
    callgrind "$b" rx8 'SerialIsr()' 'Receive.*clients:8/persistence:0$'
    callgrind "$b" tx 'SendByte(unsigned char)' 'SendByte'
    v[$side.rx1]=$(per_unit "$work/rx1" 'SerialIsr()' 'ProcessInputByte')
    v[$side.rx8]=$(per_unit "$work/rx8" 'SerialIsr()' 'ProcessInputByte')
    v[$side.tx]=$(per_unit "$work/tx" 'SendByte(unsigned char)' 'SendByte')
    v[$side.long]=$(bench_value "$b/bench/bench_devices_throughput" LongMessage64K time)
    v[$side.quiet]=$(bench_value "$b/bench/bench_sim_lsr_poll" FiveVirtualSeconds virtual_s/s)
    v[$side.traffic]=$(bench_value "$b/bench/bench_sim_lsr_poll" WithTraffic virtual_s/s)
    v[$side.ctest]=$(wall "cd '$b' && ctest -j2 >/dev/null 2>&1" 1 s)
    v[$side.play]=$(wall "'$b/kelmidsim' play '$midi' >/dev/null" "$song_s" ms)
done
row "host instructions / received byte, 1 client" "${v[before.rx1]}" "${v[after.rx1]}"
row "host instructions / received byte, 8 clients" "${v[before.rx8]}" "${v[after.rx8]}"
row "host instructions / sent byte at 115.2k" "${v[before.tx]}" "${v[after.tx]}"
row "64 KB long message, wall ms" "${v[before.long]}" "${v[after.long]}"
row "LSR polling, quiet line (x real time)" "${v[before.quiet]}" "${v[after.quiet]}"
row "LSR polling, 115.2k traffic (x real time)" "${v[before.traffic]}" "${v[after.traffic]}"
row "ctest -j2, wall" "${v[before.ctest]}" "${v[after.ctest]}"
row "kelmidsim play, wall per second of song" "${v[before.play]}" "${v[after.play]}"
