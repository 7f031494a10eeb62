#!/usr/bin/env bash
# HTTP requests through one tunnel to a local web service, on two paths side by side, both on loopback:
#   ours      wrk → sshtunnel's HTTP edge (Host: <name>.localhost) → one `ssh -tt -R bench:80:...` connection
#   baseline  wrk → nginx (upstream keepalive 64) → OpenSSH sshd remote forward (`ssh -tt -R 127.0.0.1:F:...`,
#             GatewayPorts clientspecified)
# and then the same OpenSSH client, keys, cipher and service: nginx serving a 1 KiB and a 64 KiB static file.
# Both edges write a log line per request to a file (sshtunnel by default, nginx its access log).
# The pty (-tt) makes sshd set TCP_NODELAY on its connection; without one, small exchanges through sshd wait
# on delayed ACKs and the baseline would be a strawman.
#
# Cases (BENCH_CASES, the order alternating between them):
#   1k, 64k   `wrk -t2 -c50 -d${BENCH_SECONDS}s --latency`, keep-alive visitors, a 1 KiB or 64 KiB response
#   close     1 KiB, a new visitor connection per request (`Connection: close`)
#   500       1 KiB, 500 keep-alive visitors
#   https     1 KiB over TLS: our HTTPS listener against nginx terminating TLS in front of the same forward
#             (both with one self-signed P-256 certificate)
#   1g        one 1 GiB download with curl, in MB/s
#   10k       ours only, against itself: 1 KiB, 50 keep-alive visitors spread over 10 tunnels (each request to
#             the next name), then over 100 tunnels while BENCH_TUNNELS (default 10,000) HTTP tunnels are
#             live, one SSH connection each (the idle ones held by bench/tools/idle_conns.py); also the
#             server's memory (PSS) per idle tunnel. Measured last, whatever its place in BENCH_CASES.
# Prints req/s, p50/p99 latency, non-2xx responses, socket errors, the edge's CPU per request (sshtunnel;
# nginx + sshd for the baseline) and how many connections the service accepted (one per tunnel channel
# opened, also per 1,000 requests), then the ratios ours/baseline. Figures only, nothing is asserted.
#
# Settings (environment): BENCH_SECONDS (per measurement, default 10), BENCH_CIPHER (default
# chacha20-poly1305@openssh.com, what a default OpenSSH client negotiates), BENCH_CASES (a subset of
# "1k 64k close 500 https 1g 10k"; default "1k 64k"), BENCH_TUNNELS (live tunnels in the 10k case). The server reads its own settings from the environment too:
# HTTP_BACKEND_IDLE_PER_TUNNEL=64 keeps as many idle channels as the baseline's nginx keeps upstream
# connections (the server's default is 10); the header line says when it is set.
set -euo pipefail
source "$(dirname "$0")/tools/common.sh"

seconds=${BENCH_SECONDS:-10}
cipher=${BENCH_CIPHER:-chacha20-poly1305@openssh.com}
tunnels_total=${BENCH_TUNNELS:-10000}
all_cases="1k 64k close 500 https 1g 10k"
read -r -a sizes <<<"${BENCH_CASES:-1k 64k}"
for size in "${sizes[@]}"; do
  [[ " $all_cases " == *" $size "* ]] || { echo "bench: BENCH_CASES: unknown case '$size' (choose from: $all_cases)" >&2; exit 2; }
done
((${#sizes[@]} > 0)) || { echo "bench: BENCH_CASES names no case (choose from: $all_cases)" >&2; exit 2; }

bench_need wrk nginx-light openssh-server openssh-client python3

bench_setup http

ours_port=$(bench_free_port)
ours_http_port=$(bench_free_port)
sshd_port=$(bench_free_port)
service_port=$(bench_free_port)
status_port=$(bench_free_port)
proxy_port=$(bench_free_port)
proxy_tls_port=$(bench_free_port)
ours_https_port=$(bench_free_port)
forward_port=$(bench_free_port)

# --- the web service and the baseline's nginx: two instances, each with its own prefix folder ---
mkdir -p "$bench_work/www"
head -c 1024 /dev/urandom >"$bench_work/www/1k"
head -c 65536 /dev/urandom >"$bench_work/www/64k"
[[ " ${sizes[*]} " != *" 1g "* ]] || truncate -s 1G "$bench_work/www/1g"  # sparse: nginx sends it with sendfile

# One certificate for both TLS edges.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=bench.localhost" \
  -addext "subjectAltName=DNS:bench.localhost,DNS:*.localhost" -keyout "$bench_work/tls.key" \
  -out "$bench_work/tls.crt" 2>/dev/null

{
  bench_nginx_conf service 1 off
  cat <<EOF
  sendfile on;
  server {
    listen 127.0.0.1:$service_port;
    root $bench_work/www;
  }
  server {
    listen 127.0.0.1:$status_port;
    location / { stub_status; }
  }
}
EOF
} >"$bench_work/service.conf"

# A line per request to a file, as sshtunnel logs by default. Buffers that hold a whole 64 KiB response, so
# nginx never spools one to a temporary file.
{
  bench_nginx_conf proxy auto "$bench_work/proxy/access.log"
  cat <<EOF
  upstream tunnel {
    server 127.0.0.1:$forward_port;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$proxy_port;
    listen 127.0.0.1:$proxy_tls_port ssl;
    ssl_certificate $bench_work/tls.crt;
    ssl_certificate_key $bench_work/tls.key;
    location / {
      proxy_pass http://tunnel;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffer_size 16k;
      proxy_buffers 8 16k;
      proxy_max_temp_file_size 0;
    }
  }
}
EOF
} >"$bench_work/proxy.conf"

start_nginx() {  # start_nginx NAME PORT: sets nginx_pid (the master; it stops its workers on SIGTERM)
  /usr/sbin/nginx -p "$bench_work/$1" -c "$bench_work/$1.conf" -e "$bench_work/$1/error.log" \
    >>"$bench_work/$1/error.log" 2>&1 &
  nginx_pid=$!
  bench_pids+=("$nginx_pid")
  bench_wait_listen "$2" "$nginx_pid" || { cat "$bench_work/$1/error.log" >&2; exit 1; }
}
start_nginx service "$service_port"
start_nginx proxy "$proxy_port"
proxy_pid=$nginx_pid

# --- the two SSH servers ---
bench_start_sshd "$sshd_port" "Ciphers $cipher" "GatewayPorts clientspecified" "AllowTcpForwarding yes"

# Default logging to a file, as an operator would run it. wrk's visitors all come from one address, which
# real visitors do not: the per-address connection cap (256 by default) is raised past the 500 case's count.
# So do the 10k case's SSH logins: its per-address start-rate and handshake limits are lifted as in the
# handshake benchmark. Every tunnel is a descriptor: the bench raises the hard limit as far as it may (the
# server raises its own soft limit to the hard one).
ulimit -Hn 1048576 2>/dev/null || ulimit -Hn "$(ulimit -Hn)"
(cd "$bench_work" && SSH_START_INTERVAL=0 MAX_SSH_HANDSHAKES_PER_IP=1000 MAX_SSH_HANDSHAKES_PER_PREFIX=1000 exec "$bench_server" -ssh_listen_addr "127.0.0.1:$ours_port" \
  -http_listen_addr "127.0.0.1:$ours_http_port" -https_listen_addr "127.0.0.1:$ours_https_port" \
  -tls_cert_path "$bench_work/tls.crt" -tls_key_path "$bench_work/tls.key" -http_max_conns_per_ip 1024 -monitoring_addr "" -private_key_path "" \
  -ed25519_private_key_path "$bench_work/hostkey" -telemetry=false -authorized_keys "$bench_work/authorized_keys" \
  -user_content_domain localhost) >>"$bench_work/ours.log" 2>&1 &
ours_pid=$!
bench_pids+=("$ours_pid")
bench_wait_listen "$ours_port" "$ours_pid"

# --- one tunnel each, up for the whole run ---
bench_client_config "Ciphers $cipher"

# -tt wants a standard input: a pipe that stays open (this shell holds its write end) and never sends.
mkfifo "$bench_work/stdin"
exec 3<>"$bench_work/stdin"

ssh -F "$bench_work/ssh_config" -tt -p "$sshd_port" -R "127.0.0.1:$forward_port:127.0.0.1:$service_port" \
  "$bench_user@127.0.0.1" <&3 >"$bench_work/baseline.client" 2>&1 &
baseline_client=$!
bench_pids+=("$baseline_client")
bench_wait_listen "$forward_port" "$baseline_client" || { cat "$bench_work/baseline.client" >&2; exit 1; }

# The server names the address it serves the forward on (the HTTPS one, as it has an HTTPS listener).
bench_open_tunnel "$ours_port" "$service_port" "$bench_work/ours.client"
ours_host=$bench_tunnel_host

# --- measuring ---
tree_ticks() {  # utime+stime summed over PID and its live descendants
  local todo=("$1") pid total=0 t task kids
  while ((${#todo[@]})); do
    pid=${todo[-1]}
    unset 'todo[-1]'
    t=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat" 2>/dev/null || echo 0)
    total=$((total + t))
    for task in /proc/"$pid"/task/*; do
      kids=()
      read -r -a kids <"$task/children" 2>/dev/null || true  # no newline at its end: read reports EOF
      todo+=("${kids[@]}")
    done
  done
  echo "$total"
}

edge_ticks() {  # edge_ticks SIDE: CPU ticks of the programs between wrk and the ssh client
  if [[ $1 == ours ]]; then tree_ticks "$ours_pid"; else echo $(($(tree_ticks "$proxy_pid") + $(tree_ticks "$sshd_pid"))); fi
}

service_accepts() {  # connections the service has accepted, not counting this status request
  curl -s --max-time 5 "http://127.0.0.1:$status_port/" | awk 'NR == 3 { print $1 - 1 }'
}

file_of() {  # file_of CASE: the file a case fetches
  case $1 in 64k | 1g) echo "$1" ;; *) echo 1k ;; esac
}

url_of() {  # url_of SIDE CASE
  local file
  file=$(file_of "$2")
  if [[ $2 == https ]]; then
    if [[ $1 == ours ]]; then echo "https://127.0.0.1:$ours_https_port/$file"; else echo "https://127.0.0.1:$proxy_tls_port/$file"; fi
  elif [[ $1 == ours ]]; then
    echo "http://127.0.0.1:$ours_http_port/$file"
  else
    echo "http://127.0.0.1:$proxy_port/$file"
  fi
}

# One request per path and size first: the status and body length, so a wrong page cannot pass as a fast one.
probe_errors=""
for side in ours baseline; do
  for size in "${sizes[@]}"; do
    [[ $size != 1g && $size != 10k ]] || continue  # 1g: one download, which reports its own failure
    want=$(stat -c %s "$bench_work/www/$(file_of "$size")")
    got=$(curl -sk -o /dev/null --max-time 10 -H "Host: $ours_host" -w '%{http_code} %{size_download}' \
      "$(url_of "$side" "$size")" || true)
    [[ "$got" == "200 $want" ]] || probe_errors+="  $side /$size: got '$got', want '200 $want'"$'\n'
  done
done

results="$bench_work/results"
: >"$results"

measure() {  # measure SIDE CASE [HOSTS_FILE: each request to the next name in it]
  local side=$1 size=$2 hosts=${3:-} out="$bench_work/wrk.$1.$2" a0 a1 t0 t1 conns=50 extra=()
  [[ $size != 500 ]] || conns=500
  [[ $size != close ]] || extra=(-H "Connection: close")
  [[ -z $hosts ]] || extra=(-s "$bench_work/spread.lua")
  a0=$(service_accepts)
  t0=$(edge_ticks "$side")
  if [[ $size == 1g ]]; then
    # One download; the figures come out in wrk's words so that one report reads both.
    curl -sk -o /dev/null --max-time 600 -H "Host: $ours_host" \
      -w 'code %{http_code} bytes %{size_download} seconds %{time_total} speed %{speed_download}\n' \
      "$(url_of "$side" "$size")" >"$out" 2>&1 || true
    awk '{ printf "  1 requests in %ss\nRequests/sec: %f\nMBps: %.1f\n", $6, ($6 > 0 ? 1 / $6 : 0), $8 / 1e6
           if ($2 != 200 || $4 != 1073741824) print "Non-2xx or 3xx responses: 1" }' "$out" >"$out.wrk"
    mv "$out.wrk" "$out"
  else
    BENCH_HOSTS_FILE=$hosts wrk -t2 -c"$conns" -d"${seconds}s" --latency "${extra[@]}" -H "Host: $ours_host" \
      "$(url_of "$side" "$size")" >"$out" 2>&1 || true
  fi
  t1=$(edge_ticks "$side")
  a1=$(service_accepts)
  awk -v side="$side" -v size="$size" -v ticks=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" \
    -v accepts=$((a1 - a0)) '
    function ms(v) {
      if (v ~ /us$/) return v * 1e-3
      if (v ~ /ms$/) return v + 0
      if (v ~ /m$/) return v * 60e3
      if (v ~ /s$/) return v * 1e3
      return v + 0
    }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    / requests in / { n = $1 }
    /^Requests\/sec:/ { rps = $2 }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    /Socket errors:/ { gsub(/,/, ""); errs = $4 + $6 + $8 + $10 }
    /^MBps:/ { mbps = $2 }
    END {
      cpu = (n > 0 ? ticks / hz * 1e6 / n : 0)
      printf "side=%s size=%s rps=%s p50=%s p99=%s requests=%d non2xx=%d sockerr=%d cpu_us=%.1f accepts=%d mbps=%s\n",
        side, size, rps == "" ? 0 : rps, p50 == "" ? 0 : p50, p99 == "" ? 0 : p99, n, bad, errs, cpu, accepts,
        mbps == "" ? 0 : mbps
    }' "$out" >>"$results"
  if ! grep -q '^Requests/sec:' "$out"; then
    echo "bench: wrk against $side /$size failed:" >&2
    head -5 "$out" >&2
  fi
}

echo "http benchmark: wrk -t2 -d${seconds}s per measurement (cases: ${sizes[*]}), $cipher, forward $ours_host;" \
  "load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores" >&2
echo "idle kept per tunnel: ours ${HTTP_BACKEND_IDLE_PER_TUNNEL:-10}$([[ -z ${HTTP_BACKEND_IDLE_PER_TUNNEL:-} ]] && echo " (default)"), baseline nginx keepalive 64" >&2
i=0
for size in "${sizes[@]}"; do
  [[ $size != 10k ]] || continue
  if ((i++ % 2)); then order=(baseline ours); else order=(ours baseline); fi
  for side in "${order[@]}"; do
    echo "  $side: /$size..." >&2
    measure "$side" "$size"
  done
done

# --- 10k: many live tunnels, ours against itself ---
tunnels_line=""
if [[ " ${sizes[*]} " == *" 10k "* ]]; then
  cat >"$bench_work/spread.lua" <<'EOF'
-- Each request goes to the next name of BENCH_HOSTS_FILE in turn.
local hosts = {}
for line in io.lines(os.getenv("BENCH_HOSTS_FILE")) do hosts[#hosts + 1] = line end
local n = 0
request = function()
  n = n + 1
  wrk.headers["Host"] = hosts[n % #hosts + 1]
  return wrk.format()
end
EOF
  open_active() {  # open_active FROM TO: tunnels act<FROM>..act<TO-1> to the service, names added to hosts
    local i
    for ((i = $1; i < $2; i++)); do
      bench_open_tunnel "$ours_port" "$service_port" "$bench_work/act$i.client" "act$i"
      echo "$bench_tunnel_host" >>"$bench_work/hosts"
    done
  }
  ssh_conns() { ss -Htn state established "sport = :$ours_port" | wc -l; }
  echo "  ours: 10 tunnels, visitors spread over them..." >&2
  open_active 0 10
  measure ours t10 "$bench_work/hosts"
  open_active 10 100
  idle=$((tunnels_total - $(ssh_conns)))
  pss0=$(bench_tree_pss_kib "$ours_pid")
  echo "  ours: opening $idle idle tunnels (open-file limit $(awk '/^Max open files/ { print $4 }' "/proc/$ours_pid/limits"))..." >&2
  mkfifo "$bench_work/idle.hold"
  "$bench_py" "$bench_root/bench/tools/idle_conns.py" 127.0.0.1 "$ours_port" "$bench_user" "$bench_work/user" \
    "$bench_work/known_hosts" "$idle" idle <"$bench_work/idle.hold" >"$bench_work/idle.out" 2>"$bench_work/idle.err" &
  idle_pid=$!
  bench_pids+=("$idle_pid")
  exec 4>"$bench_work/idle.hold"  # held open until the end: closing it lets the idle tunnels go
  while ! grep -q '^ready' "$bench_work/idle.out" 2>/dev/null; do
    kill -0 "$idle_pid" 2>/dev/null || break
    sleep 0.5
  done
  read -r _ idle_got idle_secs <"$bench_work/idle.out" || true
  # Idle means past the start of a connection's life: the server waits up to 2 s for a session channel.
  sleep 3
  pss1=$(bench_tree_pss_kib "$ours_pid")
  live=$(ssh_conns)
  echo "  ours: $live tunnels live, visitors spread over 100 of them..." >&2
  measure ours t10k "$bench_work/hosts"
  tunnels_line=$(awk -v a="$pss0" -v b="$pss1" -v n="${idle_got:-0}" -v live="$live" -v secs="${idle_secs:-0}" \
    'BEGIN { printf "10k: %d tunnels live (%d idle opened in %ss); server PSS %.0f MB -> %.0f MB, %s KiB per idle tunnel (goal <= 40)",
             live, n, secs, a / 1024, b / 1024, (n > 0 ? sprintf("%.1f", (b - a) / n) : "no") }')
  [[ ! -s "$bench_work/idle.err" ]] || tunnels_line+=$'\n'"idle tunnels: $(head -3 "$bench_work/idle.err" | tr '\n' ' ')"
fi

echo
printf "%-9s %-5s %10s %9s %9s %8s %8s %12s %14s %12s\n" path case "req/s" "p50 ms" "p99 ms" non-2xx "sock err" \
  "edge µs/req" "service conns" "per 1k req"
awk '
  function val(k,   i, kvp) { for (i = 1; i <= NF; i++) { split($i, kvp, "="); if (kvp[1] == k) return kvp[2] } return "" }
  {
    side = val("side"); size = val("size")
    printf "%-9s %-5s %10.0f %9.2f %9.2f %8d %8d %12.1f %14d %12.1f\n", side, size, val("rps"), val("p50"), val("p99"),
      val("non2xx"), val("sockerr"), val("cpu_us"), val("accepts"),
      (val("requests") > 0 ? val("accepts") * 1000 / val("requests") : 0)
    rps[side, size] = val("rps"); p99[side, size] = val("p99"); cpu[side, size] = val("cpu_us"); mbps[side, size] = val("mbps")
    if (!(size in seen)) { seen[size] = 1; order[++n] = size }
  }
  END {
    print "\nratios ours/baseline (req/s and MB/s: higher is better; p99 and edge CPU per request: lower is better)"
    for (j = 1; j <= n; j++) {
      s = order[j]
      if (s == "t10") continue
      if (s == "t10k") {
        if (rps["ours", "t10"] > 0 && rps["ours", s] > 0)
          printf "  10k   ours, 100 of the live tunnels against 10 tunnels alone: req/s %.2fx   p99 %.2fx (%.2f ms vs %.2f ms; goal <= 1.2x)   edge CPU/req %.2fx\n",
            rps["ours", s] / rps["ours", "t10"], (p99["ours", "t10"] > 0 ? p99["ours", s] / p99["ours", "t10"] : 0),
            p99["ours", s], p99["ours", "t10"], (cpu["ours", "t10"] > 0 ? cpu["ours", s] / cpu["ours", "t10"] : 0)
        else
          printf "  10k   no ratio: a measurement served nothing\n"
        continue
      }
      if (s == "1g" && mbps["ours", s] > 0 && mbps["baseline", s] > 0)
        printf "  %-5s MB/s %.2fx (%.0f vs %.0f)   edge CPU %.2fx\n", s, mbps["ours", s] / mbps["baseline", s],
          mbps["ours", s], mbps["baseline", s], (cpu["baseline", s] > 0 ? cpu["ours", s] / cpu["baseline", s] : 0)
      else if (s != "1g" && rps["ours", s] > 0 && rps["baseline", s] > 0)
        printf "  %-5s req/s %.2fx   p99 %.2fx (%.2f ms vs %.2f ms)   edge CPU/req %.2fx\n", s,
          rps["ours", s] / rps["baseline", s], (p99["baseline", s] > 0 ? p99["ours", s] / p99["baseline", s] : 0),
          p99["ours", s], p99["baseline", s], (cpu["baseline", s] > 0 ? cpu["ours", s] / cpu["baseline", s] : 0)
      else
        printf "  %-5s no ratio: a path served nothing\n", s
    }
  }' "$results"
[[ -z "$tunnels_line" ]] || echo "$tunnels_line"
echo "(edge: sshtunnel, or nginx + sshd for the baseline, /proc utime+stime over the measurement; service"
echo " conns: connections the service accepted, one per tunnel channel opened)"
if [[ -n "$probe_errors" ]]; then
  echo "probe errors (one curl request per path and size before measuring):"
  printf "%s" "$probe_errors"
fi
for f in "$bench_work"/wrk.*; do
  if grep -q 'Non-2xx\|Socket errors' "$f"; then
    echo "${f##*/wrk.}: $(grep -h 'Non-2xx\|Socket errors' "$f" | tr '\n' ' ')"
  fi
done
for f in "$bench_work/proxy/error.log" "$bench_work/service/error.log" "$bench_work/sshd.log"; do
  if [[ -s "$f" ]]; then
    echo "${f#"$bench_work"/}: $(wc -l <"$f") lines, the last ones:"
    tail -3 "$f"
  fi
done
[[ -z "$bench_stale" ]] || echo "$bench_stale"
exit 0
