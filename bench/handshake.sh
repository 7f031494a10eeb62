#!/usr/bin/env bash
# Full SSH handshakes with public-key authentication per second: sshtunnel (Release) against OpenSSH sshd,
# both on loopback, driven by the same libssh load generator (bench/tools/ssh_load.cpp) in the same run.
# Each handshake: TCP connect, curve25519-sha256 key exchange with an ed25519 host key (verified),
# chacha20-poly1305, ed25519 public-key authentication, disconnect.
#
# Settings (environment): BENCH_SECONDS (per measurement, default 15), BENCH_WORKERS (parallel clients,
# default 8), BENCH_ROUNDS (default 2; the order of the two servers alternates between rounds).
# Prints a table and the ratios; figures only, nothing is asserted.
set -euo pipefail
source "$(dirname "$0")/tools/common.sh"

seconds=${BENCH_SECONDS:-15}
workers=${BENCH_WORKERS:-8}
rounds=${BENCH_ROUNDS:-2}

bench_prepare

ours_port=$(bench_free_port)
sshd_port=$(bench_free_port)
# Admission limits raised so they do not cap the rate: this measures the handshake path itself.
bench_start_ours "$ours_port" SSH_START_INTERVAL=0 MAX_SSH_HANDSHAKES_PER_IP=1000 \
  MAX_SSH_HANDSHAKES_PER_PREFIX=1000 SSH_HANDSHAKE_SLOTS=96 LOG_LEVEL=warn
bench_start_sshd "$sshd_port" "MaxStartups 200:30:400"

results="$bench_work/results"
: >"$results"

measure() {  # measure SIDE ROUND
  local side=$1 round=$2 port pid user load
  if [[ $side == sshtunnel ]]; then port=$ours_port pid=$ours_pid; else port=$sshd_port pid=$sshd_pid; fi
  user=$bench_user
  # Memory is not reported here: a slow sampling pace keeps the sampler's own CPU out of the way.
  bench_sample_start "$pid" 1
  load=$("$bench_load" -port "$port" -user "$user" -key "$bench_work/user" -host_key "$bench_work/hostkey.pub" \
    -workers "$workers" -seconds "$seconds" -label "$side" 2>>"$bench_work/load.err")
  bench_sample_stop
  echo "side=$side round=$round $load $sample_line" >>"$results"
}

echo "handshake benchmark: $workers parallel clients, ${seconds}s per measurement, $rounds rounds;" \
  "load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores" >&2
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then order=(sshtunnel sshd); else order=(sshd sshtunnel); fi
  for side in "${order[@]}"; do
    echo "  round $r: $side..." >&2
    measure "$side" "$r"
  done
done

echo
printf "%-10s %5s %12s %8s %8s %8s %14s %14s %7s %12s\n" server round "handshakes/s" "p50 ms" "p99 ms" "max ms" \
  "server CPU/hs" "client CPU/hs" failed "other cores"
while read -r line; do
  completed=$(kv completed "$line")
  failed=$(($(kv attempts "$line") - $(kv ok "$line")))
  awk -v side="$(kv side "$line")" -v round="$(kv round "$line")" -v rate="$(kv rate "$line")" \
    -v p50="$(kv p50_ms "$line")" -v p99="$(kv p99_ms "$line")" -v max="$(kv max_ms "$line")" \
    -v scpu="$(kv server_cpu_s "$line")" -v ccpu="$(kv client_cpu_s "$line")" -v n="$completed" \
    -v failed="$failed" -v busy="$(kv sys_busy_cores "$line")" -v wall="$(kv wall_s "$line")" 'BEGIN {
      other = busy - (scpu + ccpu) / (wall > 0 ? wall : 1)
      n = n > 0 ? n : 1
      printf "%-10s %5s %12.1f %8.2f %8.2f %8.2f %11.3f ms %11.3f ms %7d %12.2f\n",
        side, round, rate, p50, p99, max, scpu * 1000 / n, ccpu * 1000 / n, failed, other < 0 ? 0 : other }'
done <"$results"

# Ratios over all rounds: total handshakes over total time, total server CPU over total handshakes.
awk '
  function val(k,   i, kvp) { for (i = 1; i <= NF; i++) { split($i, kvp, "="); if (kvp[1] == k) return kvp[2] } return 0 }
  { s = val("side"); n[s] += val("completed"); t[s] += val("elapsed_s"); c[s] += val("server_cpu_s")
    cc[s] += val("client_cpu_s"); cores = val("cores") }
  END {
    if (!n["sshd"] || !n["sshtunnel"]) { print "\nratios: a side completed no handshake"; exit }
    ro = n["sshtunnel"] / t["sshtunnel"]; rs = n["sshd"] / t["sshd"]
    co = c["sshtunnel"] / n["sshtunnel"]; cs = c["sshd"] / n["sshd"]
    printf "\nsshtunnel %.1f handshakes/s, sshd %.1f handshakes/s: rate ratio %.1fx\n", ro, rs, ro / rs
    if (co <= 0 || cs <= 0) exit
    printf "server CPU per handshake: sshtunnel %.3f ms, sshd %.3f ms: sshd uses %.1fx more\n", co * 1000, cs * 1000, cs / co
    # Server and load generator share the cores: neither side can exceed cores / (server + client CPU each).
    ko = cores / (co + cc["sshtunnel"] / n["sshtunnel"]); ks = cores / (cs + cc["sshd"] / n["sshd"])
    printf "CPU-bound ceilings on these %d shared cores: sshtunnel %.0f/s, sshd %.0f/s (%.1fx);", cores, ko, ks, ko / ks
    printf " a server alone on them: %.0f/s vs %.0f/s\n", cores / co, cores / cs
  }' "$results"
echo "(server CPU: /proc utime+stime, for sshd including its reaped per-connection processes; other cores:"
echo " the machine's busy cores over the measurement less the server's and the load generator's, i.e. other load)"
if [[ -s "$bench_work/load.err" ]]; then
  echo "sample client errors:"
  sort -u "$bench_work/load.err" | head -5
fi
[[ -z "$bench_stale" ]] || echo "$bench_stale"
exit 0
