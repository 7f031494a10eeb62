#!/usr/bin/env bash
# A connection flood against sshtunnel (its default admission limits) and against OpenSSH sshd (its
# default MaxStartups 10:30:100), while one allowed user keeps logging in from 127.0.0.1.
#
# Flood, from loopback source addresses only:
#   silent:     127.0.0.2-5, FLOOD_SILENT_PER_ADDR connections each (default 32) that connect and send
#               nothing; one the server closes is reopened 100 ms later;
#   handshakes: 127.0.0.6-9, FLOOD_WORKERS_PER_ADDR clients each (default 4), each starting at most one
#               attempt every 50 ms: key exchange and public-key authentication with a key that is not
#               allowed, then disconnect.
# Probe: one client on 127.0.0.1 with the allowed key, one login every PROBE_PACE_MS (default 1000: within
# sshtunnel's default start rate for one address, so the probe is never limited for its own pace).
#
# Per measurement: FLOOD_SECONDS (default 20) of flood, the probe running from 2 s in to 2 s before the end;
# FLOOD_ROUNDS (default 2) rounds, the order of the two servers alternating. Each measurement starts its
# server afresh, so its peak memory is that of the flood alone. Everything started here is stopped at the end.
# Prints a table and ratios; figures only, nothing is asserted. Exported limit variables
# (SSH_START_INTERVAL, MAX_SSH_HANDSHAKES_PER_IP, ...) apply to sshtunnel as usual.
set -euo pipefail
source "$(dirname "$0")/tools/common.sh"

seconds=${FLOOD_SECONDS:-20}
rounds=${FLOOD_ROUNDS:-2}
silent_per_addr=${FLOOD_SILENT_PER_ADDR:-32}
workers_per_addr=${FLOOD_WORKERS_PER_ADDR:-4}
probe_pace_ms=${PROBE_PACE_MS:-1000}
silent_sources=127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5
handshake_sources=127.0.0.6,127.0.0.7,127.0.0.8,127.0.0.9
probe_seconds=$((seconds > 6 ? seconds - 4 : 2))

bench_prepare
results="$bench_work/results"
: >"$results"

measure() {  # measure SIDE ROUND
  local side=$1 round=$2 port pid flood_pid probe flood
  port=$(bench_free_port)
  if [[ $side == sshtunnel ]]; then
    bench_start_ours "$port" "LOG_LEVEL=${LOG_LEVEL:-warn}"
    pid=$ours_pid
  else
    bench_start_sshd "$port"
    pid=$sshd_pid
  fi
  bench_sample_start "$pid"
  "$bench_load" -port "$port" -user "$bench_user" -key "$bench_work/stranger" -expect_denied \
    -host_key "$bench_work/hostkey.pub" -seconds "$seconds" -label flood -timeout_s 10 \
    -silent "$silent_sources" -silent_per_addr "$silent_per_addr" -silent_retry_ms 100 \
    -bind "$handshake_sources" -workers $((4 * workers_per_addr)) -pace_ms 50 \
    >"$bench_work/flood.out" 2>>"$bench_work/flood.err" &
  flood_pid=$!
  bench_pids+=("$flood_pid")
  sleep 2
  probe=$("$bench_load" -port "$port" -user "$bench_user" -key "$bench_work/user" -host_key "$bench_work/hostkey.pub" \
    -bind 127.0.0.1 -workers 1 -pace_ms "$probe_pace_ms" -seconds "$probe_seconds" -timeout_s 10 -label probe \
    -latency_out "$bench_work/probe_ms.$side" 2>>"$bench_work/probe.err")
  wait "$flood_pid" || true
  bench_forget "$flood_pid"
  flood=$(cat "$bench_work/flood.out")
  bench_sample_stop
  bench_stop "$pid"
  # The probe's fields as they are, the flood's with a prefix.
  echo "side=$side round=$round $probe $sample_line $(sed 's/\([a-z_0-9]*\)=/flood_\1=/g' <<<"$flood")" >>"$results"
}

echo "admission flood: ${seconds}s per measurement, $rounds rounds; silent $silent_per_addr x 4 addresses," \
  "handshakes $workers_per_addr x 4 addresses; probe every ${probe_pace_ms} ms;" \
  "load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores" >&2
overrides=$(env | grep -E '^(MAX_SSH_HANDSHAKES_PER_(IP|PREFIX)|SSH_START_(INTERVAL|BURST)|SSH_HANDSHAKE_[A-Z_]+|SSH_BANNER_TIMEOUT)=' |
  tr '\n' ' ' || true)
echo "sshtunnel limits: ${overrides:-defaults}; sshd: default MaxStartups and LoginGraceTime" >&2
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then order=(sshtunnel sshd); else order=(sshd sshtunnel); fi
  for side in "${order[@]}"; do
    echo "  round $r: $side..." >&2
    measure "$side" "$r"
  done
done

echo
printf "%-10s %5s %9s %8s %8s %8s %9s %9s %9s %9s %6s %11s %11s %11s\n" server round "probe ok" "p50 ms" "p99 ms" \
  "max ms" "CPU s" "PSS MB" "RSS MB" "HWM MB" procs "flood auth" "silent held" "silent drop"
while read -r line; do
  lat=(- - -)
  if [[ "$(kv ok "$line")" != 0 ]]; then
    printf -v lat0 "%.1f" "$(kv p50_ms "$line")"
    printf -v lat1 "%.1f" "$(kv p99_ms "$line")"
    printf -v lat2 "%.1f" "$(kv max_ms "$line")"
    lat=("$lat0" "$lat1" "$lat2")
  fi
  printf "%-10s %5s %9s %8s %8s %8s %9.2f %9.1f %9.1f %9.1f %6s %11s %11s %11s\n" \
    "$(kv side "$line")" "$(kv round "$line")" "$(kv ok "$line")/$(kv attempts "$line")" \
    "${lat[0]}" "${lat[1]}" "${lat[2]}" "$(kv server_cpu_s "$line")" \
    "$(kv peak_pss_mb "$line")" "$(kv peak_rss_mb "$line")" "$(kv root_hwm_mb "$line")" "$(kv peak_procs "$line")" \
    "$(kv flood_completed "$line")" "$(kv flood_silent_open_peak "$line")" "$(kv flood_silent_dropped "$line")"
done <"$results"

# The probe's latency pooled over all rounds (nearest rank).
pooled() {  # pooled SIDE: "p50 p99" in ms, or nothing when no login completed
  [[ -s "$bench_work/probe_ms.$1" ]] || return 0
  sort -n "$bench_work/probe_ms.$1" | awk '{ v[NR] = $1 }
    function rank(p,   r) { r = int(p / 100 * NR + 0.999999); return v[r < 1 ? 1 : r] }
    END { printf "%.1f %.1f\n", rank(50), rank(99) }'
}
read -r o50 o99 <<<"$(pooled sshtunnel)" || true
read -r s50 s99 <<<"$(pooled sshd)" || true
describe() { [[ -n "$1" ]] && echo "p50 $1 ms, p99 $2 ms" || echo "no login completed"; }
echo
printf "probe login latency, all rounds: sshtunnel %s; sshd %s" "$(describe "${o50:-}" "${o99:-}")" \
  "$(describe "${s50:-}" "${s99:-}")"
if [[ -n "${o50:-}" && -n "${s50:-}" ]]; then
  awk -v a="$o99" -v b="$s99" 'BEGIN { if (a > 0) printf " (sshd p99 %.1fx)", b / a }'
fi
echo
awk '
  function val(k,   i, kvp) { for (i = 1; i <= NF; i++) { split($i, kvp, "="); if (kvp[1] == k) return kvp[2] } return 0 }
  function max(a, b) { return a > b ? a : b }
  { s = val("side"); ok[s] += val("ok"); att[s] += val("attempts"); cpu[s] += val("server_cpu_s"); wall[s] += val("wall_s")
    pss[s] = max(pss[s], val("peak_pss_mb"))
    other[s] += val("sys_busy_cores") - val("server_cpu_s") / max(val("wall_s"), 1); n[s]++ }
  END {
    printf "probe logins completed: sshtunnel %d/%d, sshd %d/%d\n", ok["sshtunnel"], att["sshtunnel"], ok["sshd"], att["sshd"]
    printf "server CPU under the flood: sshtunnel %.2f cores, sshd %.2f cores", cpu["sshtunnel"] / max(wall["sshtunnel"], 1), \
      cpu["sshd"] / max(wall["sshd"], 1)
    if (cpu["sshtunnel"] > 0) printf " (sshd %.1fx)", cpu["sshd"] / cpu["sshtunnel"]
    printf "\npeak server memory (PSS, all processes): sshtunnel %.1f MB, sshd %.1f MB", pss["sshtunnel"], pss["sshd"]
    if (pss["sshtunnel"] > 0) printf " (sshd %.1fx)", pss["sshd"] / pss["sshtunnel"]
    printf "\nbusy cores apart from the server (load generator and whatever else runs): %.2f during sshtunnel, %.2f during sshd\n", \
      other["sshtunnel"] / max(n["sshtunnel"], 1), other["sshd"] / max(n["sshd"], 1)
  }' "$results"
cat <<'NOTE'
(probe ok: logins completed/attempted by the allowed client; CPU s: server CPU over the measurement, for sshd
 with its reaped per-connection processes; PSS/RSS MB: peak sum over the server's processes, sampled every
 200 ms; HWM MB: the main process's own peak RSS; flood auth: flood handshakes that reached the refused
 authentication; silent held: most silent connections open at once; silent drop: silent connections closed
 by the server. The load generator's own CPU is the same for both sides and not counted.)
NOTE
for f in probe flood; do
  if [[ -s "$bench_work/$f.err" ]]; then
    echo "sample $f errors:"
    sort -u "$bench_work/$f.err" | head -4
  fi
done
[[ -z "$bench_stale" ]] || echo "$bench_stale"
exit 0
