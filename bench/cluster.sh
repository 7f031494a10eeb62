#!/usr/bin/env bash
# The cost of serving a visitor on a node that does not hold the tunnel. Two nodes share names through one
# etcd (Debian etcd-server), all on loopback; one `ssh -tt -R bench:80:...` connection to node 1 holds the
# name, and nginx serves a 1 KiB file behind it:
#   direct    wrk → node 1's HTTP edge → the tunnel
#   handoff   wrk → node 2's HTTP edge → node 2's pooled, authenticated internal connections → node 1's
#             internal listener → the tunnel
# `wrk -t2 -c50 -d${BENCH_SECONDS}s --latency` with keep-alive visitors, BENCH_ROUNDS rounds alternating the
# order. Prints req/s, p50/p99 latency, non-2xx responses and socket errors per path, then handoff/direct
# for req/s and p99 over all rounds, and each node's CPU time per request on either path.
# Then claims per second: BENCH_CLAIM_CONNS SSH connections (default 24) spread over three nodes each ask for
# BENCH_CLAIMS_PER_CONN HTTP forwards of new names in turn (default 40), all at once
# (bench/tools/claim_load.py); the same against one server without a cluster, for scale. Figures only,
# nothing is asserted.
#
# Settings (environment): BENCH_SECONDS (default 10), BENCH_ROUNDS (default 2), BENCH_CLAIM_CONNS,
# BENCH_CLAIMS_PER_CONN, BENCH_SERVER (see tools/common.sh).
set -euo pipefail
source "$(dirname "$0")/tools/common.sh"

seconds=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-2}
claim_conns=${BENCH_CLAIM_CONNS:-24}
claims_per_conn=${BENCH_CLAIMS_PER_CONN:-40}

bench_need wrk nginx-light etcd-server openssh-client python3 python3-asyncssh curl
bench_setup cluster

etcd_port=$(bench_free_port)
etcd_peer_port=$(bench_free_port)
service_port=$(bench_free_port)
sshtunnel_ports=() http_ports=() internal_ports=()
for n in 1 2 3 4; do  # the fourth: the server without a cluster
  sshtunnel_ports+=("$(bench_free_port)")
  http_ports+=("$(bench_free_port)")
  internal_ports+=("$(bench_free_port)")
done

# --- etcd, one member ---
/usr/bin/etcd --data-dir="$bench_work/etcd" --listen-client-urls="http://127.0.0.1:$etcd_port" \
  --advertise-client-urls="http://127.0.0.1:$etcd_port" --listen-peer-urls="http://127.0.0.1:$etcd_peer_port" \
  --initial-advertise-peer-urls="http://127.0.0.1:$etcd_peer_port" \
  --initial-cluster="default=http://127.0.0.1:$etcd_peer_port" --logger=zap --log-outputs="$bench_work/etcd.log" \
  >/dev/null 2>&1 &
etcd_pid=$!
bench_pids+=("$etcd_pid")
bench_wait_listen "$etcd_port" "$etcd_pid"

# --- the web service ---
mkdir -p "$bench_work/www" "$bench_work/nginx"
head -c 1024 /dev/urandom >"$bench_work/www/1k"
p="$bench_work/nginx"
{
  bench_nginx_conf nginx 1 off
  cat <<EOF
  server {
    listen 127.0.0.1:$service_port;
    root $bench_work/www;
  }
}
EOF
} >"$p/nginx.conf"
nginx -p "$p" -c "$p/nginx.conf" &
nginx_pid=$!
bench_pids+=("$nginx_pid")
bench_wait_listen "$service_port" "$nginx_pid"

# --- three nodes, and one server alone ---
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$bench_work/cluster.secret"
chmod 600 "$bench_work/cluster.secret"
node_pids=()
# The claims come from one address: the per-address SSH start-rate and handshake limits are lifted, as in the
# handshake benchmark.
for i in 0 1 2 3; do
  n=$((i + 1))
  cluster=(-cluster_etcd_endpoints "http://127.0.0.1:$etcd_port" -cluster_node_id "node$n"
    -cluster_listen_addr "127.0.0.1:${internal_ports[i]}" -cluster_advertise_addr "127.0.0.1:${internal_ports[i]}"
    -cluster_secret_file "$bench_work/cluster.secret")
  ((n < 4)) || cluster=()
  (cd "$bench_work" && SSH_START_INTERVAL=0 MAX_SSH_HANDSHAKES_PER_IP=1000 MAX_SSH_HANDSHAKES_PER_PREFIX=1000 \
    exec "$bench_server" \
    -ssh_listen_addr "127.0.0.1:${sshtunnel_ports[i]}" -http_listen_addr "127.0.0.1:${http_ports[i]}" \
    -monitoring_addr "" -private_key_path "" -ed25519_private_key_path "$bench_work/hostkey" \
    -authorized_keys "$bench_work/authorized_keys" -telemetry=false "${cluster[@]}" >>"$bench_work/node$n.log" 2>&1) &
  node_pids+=("$!")
  bench_pids+=("$!")
  bench_wait_listen "${sshtunnel_ports[i]}" "$!" || { cat "$bench_work/node$n.log" >&2; exit 1; }
done

# --- the tunnel, on node 1 ---
sshd_port=0 ours_port=${sshtunnel_ports[0]}
bench_client_config
mkfifo "$bench_work/stdin"
exec 3<>"$bench_work/stdin"
bench_open_tunnel "$ours_port" "$service_port" "$bench_work/client.out"
host=$bench_tunnel_host

# Node 2 learns of the name through etcd's watch.
for ((i = 0; i < 200; i++)); do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "Host: $host" "http://127.0.0.1:${http_ports[1]}/1k" || true)
  [[ "$code" == 200 ]] && break
  sleep 0.05
done
[[ "$code" == 200 ]] || { echo "bench: node 2 does not serve $host (last status $code)" >&2; exit 1; }

# --- measuring ---
declare -A requests=() elapsed=() p99s=() ticks=()
node_ticks() {  # node_ticks N: CPU ticks node N has used so far
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/${node_pids[$1 - 1]}/stat"
}
measure() {  # measure PATH PORT
  local out="$bench_work/wrk.$1.$RANDOM" a0 b0 a1 b1
  a0=$(node_ticks 1) b0=$(node_ticks 2)
  wrk -t2 -c50 -d"${seconds}s" --latency -H "Host: $host" "http://127.0.0.1:$2/1k" >"$out"
  a1=$(node_ticks 1) b1=$(node_ticks 2)
  ticks[$1.1]=$(( ${ticks[$1.1]:-0} + a1 - a0 )) ticks[$1.2]=$(( ${ticks[$1.2]:-0} + b1 - b0 ))
  local rps p50 p99 errors
  rps=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
  p50=$(awk '$1 == "50%" { print $2 }' "$out")
  p99=$(awk '$1 == "99%" { print $2 }' "$out")
  errors=$(grep -h 'Non-2xx\|Socket errors' "$out" | tr '\n' ' ' || true)
  printf '  %-8s %10s req/s  p50 %8s  p99 %8s  %s\n' "$1" "$rps" "$p50" "$p99" "$errors"
  requests[$1]=$(awk -v a="${requests[$1]:-0}" -v b="$rps" -v s="$seconds" 'BEGIN { print a + b * s }')
  elapsed[$1]=$(( ${elapsed[$1]:-0} + seconds ))
  # p99 in milliseconds, summed over rounds for the mean.
  p99s[$1]=$(awk -v a="${p99s[$1]:-0}" -v v="$p99" 'BEGIN {
    n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000; print a + n }')
}

echo "cluster benchmark: wrk -t2 -c50 -d${seconds}s, 1 KiB responses, $rounds rounds, forward $host;" \
  "$(nproc) cores${bench_stale:+; $bench_stale}"
for ((r = 1; r <= rounds; r++)); do
  echo "round $r"
  if ((r % 2)); then
    measure direct "${http_ports[0]}"
    measure handoff "${http_ports[1]}"
  else
    measure handoff "${http_ports[1]}"
    measure direct "${http_ports[0]}"
  fi
done
awk -v rd="${requests[direct]}" -v td="${elapsed[direct]}" -v rh="${requests[handoff]}" -v th="${elapsed[handoff]}" \
  -v pd="${p99s[direct]}" -v ph="${p99s[handoff]}" -v n="$rounds" -v hz="$(getconf CLK_TCK)" \
  -v d1="${ticks[direct.1]}" -v d2="${ticks[direct.2]}" -v h1="${ticks[handoff.1]}" -v h2="${ticks[handoff.2]}" 'BEGIN {
    printf "handoff/direct: req/s %.2f (%.0f against %.0f), p99 %.2f (%.2f ms against %.2f ms)\n",
      (rh / th) / (rd / td), rh / th, rd / td, ph / pd, ph / n, pd / n
    us = 1e6 / hz
    printf "server CPU per request: direct node 1 %.1f us; handoff node 2 (receives) %.1f us + node 1 (holds) %.1f us\n",
      d1 * us / rd, h2 * us / rh, h1 * us / rh }'

# --- claims per second ---
claims() {  # claims LABEL HOST:PORT...: prints the line and sets claim_rate
  local label=$1 line
  shift
  line=$("$bench_py" "$bench_root/bench/tools/claim_load.py" "$bench_user" "$bench_work/user" "$bench_work/known_hosts" \
    "$claim_conns" "$claims_per_conn" "$label" "$@" 2>>"$bench_work/claims.err" || true)
  claim_rate=$(awk '{ if ($6 > 0) printf "%.0f", $2 / $6; else print 0 }' <<<"${line:-claims 0 failed 0 seconds 0}")
  printf '  %-8s %s  (%s claims/s)\n' "$label" "${line:-failed}" "$claim_rate"
}
ssh_known=$(cut -d' ' -f1-2 "$bench_work/hostkey.pub")
for port in "${sshtunnel_ports[@]}"; do echo "[127.0.0.1]:$port $ssh_known"; done >"$bench_work/known_hosts"
echo "claims: $claim_conns connections, $claims_per_conn new names each"
claims cluster "127.0.0.1:${sshtunnel_ports[0]}" "127.0.0.1:${sshtunnel_ports[1]}" "127.0.0.1:${sshtunnel_ports[2]}"
cluster_rate=$claim_rate
claims alone "127.0.0.1:${sshtunnel_ports[3]}"
awk -v c="$cluster_rate" -v a="$claim_rate" 'BEGIN { if (a > 0) printf "claims/s three nodes against one server alone: %.2f\n", c / a }'
[[ ! -s "$bench_work/claims.err" ]] || { echo "claim errors:"; sort "$bench_work/claims.err" | uniq -c | head -5; }
[[ -z "$bench_stale" ]] || echo "$bench_stale"
