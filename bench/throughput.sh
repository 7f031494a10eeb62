#!/usr/bin/env bash
# One public TCP forward (`ssh -N -R localhost:PORT:...`) through the sshtunnel server (Release build) against
# the same forward through OpenSSH sshd (GatewayPorts clientspecified), both on loopback, the same OpenSSH
# client, keys and service in the same run: bulk throughput, and new visitor connections per second. A service on the client side (bench/tools/stream_load.py service) sits
# behind the forward; a loader on the server side connects to the forwarded port and moves the bytes:
#   to-client   the loader sends, the service reads (the server encrypts);
#   from-client the service sends, the loader reads (the server decrypts; a download from a tunnelled site).
# Cases: one stream with aes128-gcm@openssh.com, one with chacha20-poly1305@openssh.com, 16 parallel streams
# with aes128-gcm@openssh.com, each direction; the order of the two servers alternates between cases.
# Connection rate: BENCH_CPS_WORKERS loader threads (default 8) open, use (16 bytes back) and close
# connections for BENCH_CPS_SECONDS (default 5); the loader is Python, so at high rates it can be the limit
# for both sides alike.
#
# Settings (environment): BENCH_BYTES (per measurement, shared by the streams; default 1 GiB),
# BENCH_STREAMS (the parallel case, default 16), BENCH_CASES (a subset of "1 chacha 16 connect": the one-stream
# aes128-gcm case, the one-stream chacha20-poly1305 case, the parallel case, the connection rate),
# BENCH_PERF (a path prefix: each measurement of our server is recorded with `perf record` into
# PREFIX.CIPHER.STREAMS.DIRECTION.data, which costs it some speed).
# Prints a table and the ratios ours/sshd; figures only, nothing is asserted.
set -euo pipefail
source "$(dirname "$0")/tools/common.sh"

bytes=${BENCH_BYTES:-$((1 << 30))}
streams=${BENCH_STREAMS:-16}
ours_bin="$bench_root/build/bench/sshtunnel"
cps_seconds=${BENCH_CPS_SECONDS:-5}
cps_workers=${BENCH_CPS_WORKERS:-8}
load_py="$bench_root/bench/tools/stream_load.py"

bench_need openssh-server openssh-client python3
bench_setup throughput

ours_port=$(bench_free_port)
sshd_port=$(bench_free_port)
service_port=$(bench_free_port)

# Both ciphers allowed; the client picks one with -c.
bench_start_sshd "$sshd_port" "Ciphers aes128-gcm@openssh.com,chacha20-poly1305@openssh.com" "GatewayPorts clientspecified" "AllowTcpForwarding yes"

# Default logging (one line per visitor connection) to a file, as an operator would run it.
(cd "$bench_work" && exec "$ours_bin" -ssh_listen_addr "127.0.0.1:$ours_port" -http_listen_addr 127.0.0.1:0 \
  -monitoring_addr "" -private_key_path "" -ed25519_private_key_path "$bench_work/hostkey" -telemetry=false \
  -authorized_keys "$bench_work/authorized_keys") >>"$bench_work/ours.log" 2>&1 &
ours_pid=$!
bench_pids+=("$ours_pid")
bench_wait_listen "$ours_port" "$ours_pid"

"$bench_py" "$load_py" service "$service_port" &
service_pid=$!
bench_pids+=("$service_pid")
bench_wait_listen "$service_port" "$service_pid"

bench_client_config

cpu_ticks() {  # utime+stime of one live process
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0
}

results="$bench_work/results"
: >"$results"

measure() {  # measure SIDE CIPHER STREAMS DIRECTION
  local side=$1 cipher=$2 n=$3 dir=$4 port pid fport client_pid c0 c1 s0 s1 load tck
  if [[ $side == ours ]]; then port=$ours_port pid=$ours_pid; else port=$sshd_port pid=$sshd_pid; fi
  fport=$(bench_free_port)
  # The sampler starts before the client connects, so sshd's per-connection process is counted once it
  # is reaped after the client leaves. Handshake CPU is included: negligible against a GiB.
  bench_sample_start "$pid" 1
  ssh -F "$bench_work/ssh_config" -p "$port" -c "$cipher" -N \
    -R "localhost:$fport:127.0.0.1:$service_port" "$bench_user@127.0.0.1" </dev/null 2>>"$bench_work/ssh.err" &
  client_pid=$!
  bench_pids+=("$client_pid")
  if ! bench_wait_listen "$fport" "$client_pid"; then
    bench_stop "$client_pid"
    bench_sample_stop
    echo "side=$side cipher=$cipher streams=$n dir=$dir failed=1" >>"$results"
    return 0
  fi
  c0=$(cpu_ticks "$client_pid") s0=$(cpu_ticks "$service_pid")
  local perf_pid=""
  if [[ -n ${BENCH_PERF:-} && $side == ours ]]; then
    perf record -q -F 499 --call-graph dwarf,16384 -p "$pid" -o "$BENCH_PERF.${cipher%%@*}.$n.$dir.data" 2>/dev/null &
    perf_pid=$!
  fi
  if [[ $dir == connect ]]; then
    load=$("$bench_py" "$load_py" connect "$fport" "$cps_seconds" "$cps_workers" 2>>"$bench_work/load.err" || true)
  else
    load=$("$bench_py" "$load_py" load "$fport" "$bytes" "$n" "$dir" 2>>"$bench_work/load.err" || true)
  fi
  c1=$(cpu_ticks "$client_pid") s1=$(cpu_ticks "$service_pid")
  if [[ -n $perf_pid ]]; then kill -INT "$perf_pid" 2>/dev/null; wait "$perf_pid" 2>/dev/null || true; fi
  bench_stop "$client_pid"
  bench_sample_stop
  tck=$(getconf CLK_TCK)
  echo "side=$side cipher=$cipher streams=$n dir=$dir $load $sample_line" \
    "client_cpu_s=$(awk -v a="$c0" -v b="$c1" -v t="$tck" 'BEGIN { printf "%.2f", (b - a) / t }')" \
    "service_cpu_s=$(awk -v a="$s0" -v b="$s1" -v t="$tck" 'BEGIN { printf "%.2f", (b - a) / t }')" >>"$results"
}

echo "throughput benchmark: $((bytes >> 20)) MiB per measurement, 1 and $streams streams;" \
  "load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores" >&2
cases=" ${BENCH_CASES:-1 chacha 16 connect} "
i=0
for c in "1 aes128-gcm@openssh.com 1" "chacha chacha20-poly1305@openssh.com 1" "16 aes128-gcm@openssh.com $streams"; do
  read -r name cipher n <<<"$c"
  [[ $cases == *" $name "* ]] || continue
  for dir in to-client from-client; do
    if ((i++ % 2)); then order=(sshd ours); else order=(ours sshd); fi
    for side in "${order[@]}"; do
      echo "  $side: $cipher, $n stream(s), $dir..." >&2
      measure "$side" "$cipher" "$n" "$dir"
    done
  done
done
for side in ours sshd; do
  [[ $cases == *" connect "* ]] || break
  echo "  $side: new connections, $cps_workers workers, ${cps_seconds}s..." >&2
  measure "$side" aes128-gcm@openssh.com "$cps_workers" connect
done

echo
printf "%-5s %-30s %7s %-11s %9s %14s %14s %13s\n" server cipher streams direction "MB/s" "server CPU/GiB" \
  "client CPU/GiB" "other cores"
awk '
  function val(k,   i, kvp) { for (i = 1; i <= NF; i++) { split($i, kvp, "="); if (kvp[1] == k) return kvp[2] } return "" }
  {
    side = val("side"); cipher = val("cipher"); n = val("streams"); dir = val("dir")
    if (dir == "connect" && val("cps") != "") {
      cps[side] = val("cps"); ccpu_conn[side] = val("conns") > 0 ? val("server_cpu_s") * 1e6 / val("conns") : 0
      printf "%-5s %-30s %7s %-11s %9s conns/s %6.0f µs server CPU/conn\n", side, cipher, n, dir, val("cps"), ccpu_conn[side]
      next
    }
    if (val("failed") != "" || val("bytes") == "" || val("bytes") == 0) {
      printf "%-5s %-30s %7s %-11s %9s\n", side, cipher, n, dir, "failed"; next
    }
    gib = val("bytes") / 2^30; wall = val("wall_s"); busy = val("sys_busy_cores")
    scpu = val("server_cpu_s"); ccpu = val("client_cpu_s"); lcpu = val("loader_cpu_s") + val("service_cpu_s")
    # Busy cores not used by the server, the ssh client, the service and the loader: other load.
    other = wall > 0 ? busy - (scpu + ccpu + lcpu) / wall : 0
    printf "%-5s %-30s %7s %-11s %9.1f %12.2f s %12.2f s %13.2f\n", side, cipher, n, dir, val("mbs"),
      scpu / gib, ccpu / gib, other < 0 ? 0 : other
    key = cipher " " n " " dir
    rate[side, key] = val("mbs"); cpu[side, key] = scpu / gib
    if (!(key in seen)) { seen[key] = 1; order[++nkeys] = key }
  }
  END {
    print "\nratios ours/sshd (throughput: higher is better; server CPU per GiB: lower is better)"
    for (j = 1; j <= nkeys; j++) {
      k = order[j]
      if (rate["sshd", k] > 0 && rate["ours", k] > 0 && cpu["sshd", k] > 0)
        printf "  %-45s throughput %.2fx   CPU/GiB %.2fx\n", k, rate["ours", k] / rate["sshd", k], cpu["ours", k] / cpu["sshd", k]
    }
    if (cps["ours"] > 0 && cps["sshd"] > 0)
      printf "  %-45s conns/s %.2fx   CPU/conn %.2fx\n", "new connections", cps["ours"] / cps["sshd"], \
        (ccpu_conn["sshd"] > 0 ? ccpu_conn["ours"] / ccpu_conn["sshd"] : 0)
  }' "$results"
echo "(server CPU: /proc utime+stime, for sshd including its reaped per-connection processes; client: the"
echo " ssh client during the transfer; other cores: the machine's busy cores over the measurement less the"
echo " server, client, service and loader, i.e. other load)"
if [[ -s "$bench_work/load.err" || -s "$bench_work/ssh.err" ]]; then
  echo "sample errors:"
  cat "$bench_work/load.err" "$bench_work/ssh.err" | sort -u | head -5
fi
[[ -z "$bench_stale" ]] || echo "$bench_stale"
exit 0
