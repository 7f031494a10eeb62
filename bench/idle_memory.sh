#!/usr/bin/env bash
# Memory of idle authenticated connections: BENCH_IDLE_CONNS (default 300) asyncssh clients log in to the
# sshtunnel server (Release build) and to OpenSSH sshd, each asking for one remote TCP forward on port 0
# (so neither server ends the connection for having nothing to do), then sit idle. The figure is the growth
# of the server's PSS (proportional set size, summed over its process tree: sshd forks per connection)
# from before the logins to BENCH_IDLE_SETTLE seconds (default 3) after they are all in, divided by the
# number of connections.
# Prints both figures and the ratio; nothing is asserted.
set -euo pipefail
source "$(dirname "$0")/tools/common.sh"

count=${BENCH_IDLE_CONNS:-300}
settle=${BENCH_IDLE_SETTLE:-3}

bench_need openssh-server openssh-client python3 python3-asyncssh
bench_setup idle
ours_port=$(bench_free_port)
sshd_port=$(bench_free_port)
# Our per-address start-rate and handshake limits would turn away one client opening hundreds of
# connections; they are lifted here as they are for the handshake benchmark.
bench_start_ours "$ours_port" LOG_LEVEL=warn SSH_START_INTERVAL=0 MAX_SSH_HANDSHAKES_PER_IP=1000 \
  MAX_SSH_HANDSHAKES_PER_PREFIX=1000
# Enough unauthenticated and per-connection room for the logins; everything else as shipped.
bench_start_sshd "$sshd_port" "MaxStartups 100:30:200" "GatewayPorts clientspecified" "AllowTcpForwarding yes"
bench_client_config

declare -A per_conn
for side in ours sshd; do
  if [[ $side == ours ]]; then port=$ours_port pid=$ours_pid; else port=$sshd_port pid=$sshd_pid; fi
  before=$(bench_tree_pss_kib "$pid")
  fifo="$bench_work/hold.$side"
  mkfifo "$fifo"
  "$bench_py" "$bench_root/bench/tools/idle_conns.py" 127.0.0.1 "$port" "$bench_user" "$bench_work/user" \
    "$bench_work/known_hosts" "$count" <"$fifo" >"$bench_work/idle.$side" 2>>"$bench_work/idle.err" &
  client_pid=$!
  bench_pids+=("$client_pid")
  exec 3>"$fifo"
  while ! grep -q '^ready' "$bench_work/idle.$side" 2>/dev/null; do
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.2
  done
  got=$(awk '/^ready/ { print $2 }' "$bench_work/idle.$side")
  # Idle means past the start of a connection's life: our server waits up to 2 s for a session channel
  # after login.
  sleep "$settle"
  after=$(bench_tree_pss_kib "$pid")
  exec 3>&-
  bench_stop "$client_pid"
  per_conn[$side]=$(awk -v a="$before" -v b="$after" -v n="${got:-0}" 'BEGIN { if (n > 0) printf "%.1f", (b - a) / n; else print "failed" }')
  printf "%-5s %4s connections: PSS %7.1f MB -> %7.1f MB, %s KiB per connection\n" "$side" "${got:-0}" \
    "$(awk -v k="$before" 'BEGIN { print k / 1024 }')" "$(awk -v k="$after" 'BEGIN { print k / 1024 }')" "${per_conn[$side]}"
done
if [[ ${per_conn[ours]} != failed && ${per_conn[sshd]} != failed ]]; then
  awk -v o="${per_conn[ours]}" -v s="${per_conn[sshd]}" 'BEGIN { printf "ratio ours/sshd: %.3fx (lower is better)\n", o / s }'
fi
if [[ -s "$bench_work/idle.err" ]]; then
  echo "client errors:"
  sort -u "$bench_work/idle.err" | head -5
fi
[[ -z "$bench_stale" ]] || echo "$bench_stale"
exit 0
