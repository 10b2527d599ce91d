#!/usr/bin/env bash
# The filter under Wine against the benchmark's sender: orvel-play.exe of a Windows build
# receives the broadcast's datagrams of the sample at each rate, and its count of what
# reached the demultiplexer is held against what was sent.
# Usage: bench/filter/wine_run.sh BUILD_WIN32 FILTER_BENCH [OPTIONS] [SECONDS]
#   OPTIONS: the source name's options after the port (e.g. ";rcvbuf=512k;priority=normal").
# RATES: the datagrams a second to send at (default "100000 200000").
# Run it inside a network namespace of its own (unshare -n, lo up) with no other wineserver.
set -euo pipefail
build=$(cd "$1" && pwd)
bench=$2
options=${3:-}
seconds=${4:-2}
source=$(cd "$(dirname "$0")/../.." && pwd)
export WINEPREFIX=$build/wine
run=("$source/cmake/wine-run" "$WINEPREFIX")
wineserver -p
"${run[@]}" cmd /c exit </dev/null >/dev/null 2>&1 || true
"${run[@]}" regsvr32 /s "$build/test-servers/mpeg2demux.dll" </dev/null >/dev/null 2>&1
"${run[@]}" regsvr32 /s "$build/client/Orvelsrc.ax" </dev/null >/dev/null 2>&1
port=5070
bound() { grep -qi ":$(printf %04X "$port") " /proc/net/udp; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for rate in ${RATES:-100000 200000}; do
  for round in 1 2 3; do
    "${run[@]}" "$build/client/orvel-play.exe" --source "port:$port$options" --seconds $((${seconds%.*} + 8)) --quiet \
      </dev/null >"$work/play.log" 2>&1 &
    player=$!
    for _ in $(seq 100); do bound && break; sleep 0.1; done
    sleep 1
    sent=$("$bench" --send "$port" "$rate" "$seconds")
    wait "$player" || true
    got=$(grep '^summary:' "$work/play.log" || echo "summary: datagrams=0 bytes=0")
    sd=$(sed -E 's/.*datagrams=([0-9]+).*/\1/' <<<"$sent")
    gd=$(sed -E 's/.*datagrams=([0-9]+).*/\1/' <<<"$got")
    sb=$(sed -E 's/.*bytes=([0-9]+).*/\1/' <<<"$sent")
    gb=$(sed -E 's/.* bytes=([0-9]+).*/\1/' <<<"$got")
    printf 'wine filter%s at %d/s, run %d: sent %d (%d B), at the demultiplexer %d (%d B), lost %d (%.3f%%)\n' \
      "${options:+ $options}" "$rate" "$round" "$sd" "$sb" "$gd" "$gb" $((sd - gd)) \
      "$(awk -v s="$sd" -v g="$gd" 'BEGIN { print s ? 100 * (s - g) / s : 0 }')"
  done
done
wineserver -k || true
