#!/usr/bin/env bash
# Load on one node process, with nothing lost:
#   - h2load sends HEALTH_REQUESTS (1,000,000) GETs of /health and ASK_REQUESTS
#     (200,000) asks to the node's echo actor; every one must succeed (2xx), none
#     may fail, error or time out, and every ask's answer must be its body;
#   - the node's resident memory (VmRSS) is read when the node is warm (after a
#     short warm-up of both kinds), right after the load and after SETTLE_SECONDS;
#     after settling it must be within 10% of the warm figure;
#   - then large bodies: h2load sends LARGE_REQUESTS asks of LARGE_BYTES (8 MiB)
#     each, which must all succeed, and UNREAD_CLIENTS clients each ask with a
#     body of UNREAD_BYTES (64 MiB) and go away without reading the answer; once
#     they are gone and SETTLE_SECONDS have passed, the memory must again be
#     within 10% of the warm figure;
#   - SIGTERM must then end the node, with status 0, within 20 s.
# Exits non-zero, saying why, when any check fails.
#
#   bench/load.sh [path of korvane_node]        (make load builds and runs it)
set -euo pipefail

NODE=${1:-build/bench/tests/node/korvane_node}
HEALTH_REQUESTS=${HEALTH_REQUESTS:-1000000}
ASK_REQUESTS=${ASK_REQUESTS:-200000}
WARMUP_REQUESTS=${WARMUP_REQUESTS:-20000}
CLIENTS=${CLIENTS:-16}
STREAMS=${STREAMS:-32}
THREADS=${THREADS:-2}
SETTLE_SECONDS=${SETTLE_SECONDS:-5}
RSS_TOLERANCE_PERCENT=${RSS_TOLERANCE_PERCENT:-10}
LARGE_REQUESTS=${LARGE_REQUESTS:-64}
LARGE_BYTES=${LARGE_BYTES:-8388608}
UNREAD_CLIENTS=${UNREAD_CLIENTS:-8}
UNREAD_BYTES=${UNREAD_BYTES:-67108864}

command -v h2load >/dev/null || { echo "load: h2load is not installed (Debian package nghttp2-client)" >&2; exit 2; }
[[ -x $NODE ]] || { echo "load: no node program at $NODE" >&2; exit 2; }

work=$(mktemp -d)
node_pid=""
cleanup() {
  if [[ -n $node_pid ]] && kill -0 "$node_pid" 2>/dev/null; then kill -KILL "$node_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=()
fail() { failures+=("$1"); echo "FAIL: $1"; }

"$NODE" --listen 127.0.0.1:0 --echo echo >"$work/node.out" 2>"$work/node.err" &
node_pid=$!
for _ in $(seq 200); do
  grep -q '^listening ' "$work/node.out" && break
  kill -0 "$node_pid" 2>/dev/null || { cat "$work/node.err" >&2; echo "load: the node did not start" >&2; exit 1; }
  sleep 0.1
done
read -r _ addr node_id < <(grep '^listening ' "$work/node.out") || { echo "load: the node printed no address" >&2; exit 1; }
url="http://$addr"
echo "node $node_id at $addr (pid $node_pid); $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$node_pid/status"; }

# 64 bytes of body per ask; the echo actor answers with the same bytes.
printf 'load-ask-%055d' 0 >"$work/body"
ask_args=(-d "$work/body" -H 'x-message-mode: ask' -H 'x-message-type: load')

# Runs h2load; prints its request line and throughput, and records a failure
# unless every request succeeded with a 2xx status.
load() {
  local label=$1 n=$2 path=$3
  shift 3
  local out="$work/$label.out"
  h2load -n "$n" -c "$CLIENTS" -m "$STREAMS" -t "$THREADS" "$@" "$url$path" >"$out" 2>&1 || true
  local requests codes finished
  requests=$(grep '^requests:' "$out" || true)
  codes=$(grep '^status codes:' "$out" || true)
  finished=$(grep '^finished in' "$out" || true)
  printf '%-8s %s\n         %s\n         %s\n' "$label" "${finished:-no summary}" "${requests:-no request line}" "${codes:-}"
  local succeeded failed errored timeout ok2xx
  succeeded=$(sed -n 's/.* \([0-9]*\) succeeded.*/\1/p' <<<"$requests")
  failed=$(sed -n 's/.* \([0-9]*\) failed.*/\1/p' <<<"$requests")
  errored=$(sed -n 's/.* \([0-9]*\) errored.*/\1/p' <<<"$requests")
  timeout=$(sed -n 's/.* \([0-9]*\) timeout.*/\1/p' <<<"$requests")
  ok2xx=$(sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p' <<<"$codes")
  if [[ ${succeeded:-} != "$n" || ${failed:-x} != 0 || ${errored:-x} != 0 || ${timeout:-x} != 0 || ${ok2xx:-} != "$n" ]]; then
    fail "$label: not all $n requests succeeded (${requests:-h2load gave no summary})"
    tail -5 "$out"
  fi
}

rss_cold=$(rss_kib)
load warm-h "$WARMUP_REQUESTS" /health
load warm-a "$WARMUP_REQUESTS" /named/actors/echo "${ask_args[@]}"
sleep 1
rss_before=$(rss_kib)

load health "$HEALTH_REQUESTS" /health
load ask "$ASK_REQUESTS" /named/actors/echo "${ask_args[@]}"
rss_after=$(rss_kib)

# Every answer of an ask is its body: one more with curl, compared byte for byte.
if command -v curl >/dev/null; then
  if ! curl -s --http2-prior-knowledge -H 'x-message-mode: ask' --data-binary @"$work/body" "$url/named/actors/echo" |
    cmp -s - "$work/body"; then
    fail "an ask's answer is not its body"
  fi
fi

# The number of messages the echo actor has taken in, "?" when unknown.
echo_taken() {
  curl -s --http2-prior-knowledge "$url/health" |
    python3 -c 'import json,sys; print(next(a["stats"]["message_count"] for a in json.load(sys.stdin)["actors"] if a.get("named_path")=="actors/echo"))' 2>/dev/null || echo "?"
}

# The echo actor took in every ask (warm-up, load and the one above).
expected_asks=$((WARMUP_REQUESTS + ASK_REQUESTS + 1))
taken=$(echo_taken)
echo "echo actor took in $taken messages, $expected_asks asked"
[[ $taken == "$expected_asks" ]] || fail "the echo actor took in $taken messages, not $expected_asks"

sleep "$SETTLE_SECONDS"
rss_settled=$(rss_kib)
limit=$((rss_before + rss_before * RSS_TOLERANCE_PERCENT / 100))
echo "VmRSS: $rss_cold KiB at start, $rss_before KiB warm (before), $rss_after KiB after the load, $rss_settled KiB after ${SETTLE_SECONDS}s (limit $limit KiB)"
python3 -c "import sys; b, s = map(int, sys.argv[1:]); print(f'VmRSS after settling: {100 * (s - b) / b:+.1f}% of warm')" "$rss_before" "$rss_settled"
((rss_settled <= limit)) || fail "memory after the load is $rss_settled KiB, more than ${RSS_TOLERANCE_PERCENT}% above $rss_before KiB"

# Large bodies: asks whose answers are read, then clients that never read theirs.
head -c "$LARGE_BYTES" /dev/urandom >"$work/large"
load large "$LARGE_REQUESTS" /named/actors/echo -c 4 -m 4 -d "$work/large" -H 'x-message-mode: ask'
head -c "$UNREAD_BYTES" /dev/urandom >"$work/unread"
# A client's answer goes to a pipe that nobody opens: curl blocks at its first
# byte and reads no more, and the node holds the rest of the answer.
mkfifo "$work/nobody"
taken_before=$(echo_taken)
unread_pids=()
for _ in $(seq "$UNREAD_CLIENTS"); do
  curl -s --http2-prior-knowledge -H 'x-message-mode: ask' --data-binary @"$work/unread" \
    -o "$work/nobody" "$url/named/actors/echo" &
  unread_pids+=($!)
done
for _ in $(seq 600); do
  taken=$(echo_taken)
  [[ $taken != "?" && $taken_before != "?" ]] && ((taken >= taken_before + UNREAD_CLIENTS)) && break
  sleep 0.1
done
[[ $taken != "?" && $taken_before != "?" ]] && ((taken >= taken_before + UNREAD_CLIENTS)) ||
  fail "the echo actor took in $taken messages, not $taken_before + $UNREAD_CLIENTS unread asks"
sleep 1
rss_unread=$(rss_kib)
kill -KILL "${unread_pids[@]}" 2>/dev/null || true
wait "${unread_pids[@]}" 2>/dev/null || true
sleep "$SETTLE_SECONDS"
rss_large=$(rss_kib)
echo "VmRSS: $rss_unread KiB while $UNREAD_CLIENTS answers of $UNREAD_BYTES bytes were unread, $rss_large KiB ${SETTLE_SECONDS}s after their clients went (limit $limit KiB)"
python3 -c "import sys; b, s = map(int, sys.argv[1:]); print(f'VmRSS after large bodies: {100 * (s - b) / b:+.1f}% of warm')" "$rss_before" "$rss_large"
((rss_large <= limit)) || fail "memory after large bodies is $rss_large KiB, more than ${RSS_TOLERANCE_PERCENT}% above $rss_before KiB"

kill -TERM "$node_pid"
status=""
for _ in $(seq 200); do
  state=$(awk '/^State:/ {print $2}' "/proc/$node_pid/status" 2>/dev/null || true)
  if [[ -z $state || $state == Z ]]; then
    wait "$node_pid" && status=0 || status=$?
    break
  fi
  sleep 0.1
done
if [[ -z $status ]]; then
  fail "the node did not end within 20 s of SIGTERM"
elif [[ $status != 0 ]]; then
  fail "the node ended with status $status after SIGTERM"
else
  echo "node ended with status 0 after SIGTERM"
fi
node_pid=""

if ((${#failures[@]})); then
  echo "load: ${#failures[@]} check(s) failed"
  exit 1
fi
echo "load: all checks passed"
