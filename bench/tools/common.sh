# Shared by the benchmark scripts (sourced): tools, keys, both servers on loopback ports, process-tree
# sampling, clean-up of everything started here.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bench_tools="$bench_root/build/bench-tools"
# BENCH_SERVER: measure this program instead of building build/bench/sshtunnel (another build, an older
# revision), so that two binaries can be compared on one machine.
bench_server="${BENCH_SERVER:-$bench_root/build/bench/sshtunnel}"
bench_load="$bench_tools/ssh_load"
bench_py=/usr/bin/python3
bench_pids=()
bench_stale=""

bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${bench_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  bench_pids=()
  [[ -n "${bench_work:-}" && -d "$bench_work" ]] && rm -rf "$bench_work"
}

# Builds the Release server. Others may be mid-edit in the same tree: when the build fails, an older
# binary still gives figures, said loudly (bench_stale).
bench_build_server() {
  local log
  if [[ -n "${BENCH_SERVER:-}" ]]; then
    [[ -x "$bench_server" ]] || { echo "bench: BENCH_SERVER=$bench_server is not a program" >&2; exit 2; }
    return
  fi
  log=$(mktemp)
  if ! "$bench_root/scripts/build.sh" bench sshtunnel >"$log" 2>&1; then
    tail -20 "$log" >&2
    rm -f "$log"
    [[ -x "$bench_server" ]] || { echo "bench: building the server failed" >&2; exit 1; }
    bench_stale="WARNING: the server did not build; measuring the older $bench_server of $(date -r "$bench_server" '+%F %T')"
    echo "bench: $bench_stale" >&2
  fi
  rm -f "$log"
}

# A scratch folder (bench_work, removed on exit with every process started) holding a host key, a user
# key and an authorized_keys file with that user's key.
bench_make_work() {
  bench_work=$(mktemp -d "/tmp/sshtunnel-$1.XXXXXX")
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
  # sshd refuses to start without its privilege-separation directory.
  mkdir -p -m 0755 /run/sshd
  ssh-keygen -q -t ed25519 -N "" -C bench-host -f "$bench_work/hostkey"
  ssh-keygen -q -t ed25519 -N "" -C bench-user -f "$bench_work/user"
  cp "$bench_work/user.pub" "$bench_work/authorized_keys"
  chmod 600 "$bench_work/authorized_keys"
}

# known_hosts for both servers (sshd_port, ours_port; one host key) and an ssh_config for the OpenSSH
# client; each argument is one more line of its Host block (e.g. "Ciphers aes128-gcm@openssh.com").
bench_client_config() {
  local host_pub line
  host_pub=$(cut -d' ' -f1-2 "$bench_work/hostkey.pub")
  printf '[127.0.0.1]:%s %s\n[127.0.0.1]:%s %s\n' "$sshd_port" "$host_pub" "$ours_port" "$host_pub" \
    >"$bench_work/known_hosts"
  {
    printf '%s\n' "Host *" "  BatchMode yes" "  IdentitiesOnly yes" "  IdentityFile $bench_work/user" \
      "  UserKnownHostsFile $bench_work/known_hosts" "  StrictHostKeyChecking yes" "  ExitOnForwardFailure yes" \
      "  KexAlgorithms curve25519-sha256" "  HostKeyAlgorithms ssh-ed25519" "  LogLevel ERROR"
    for line in "$@"; do printf '  %s\n' "$line"; done
  } >"$bench_work/ssh_config"
}

# bench_need PACKAGE...: installs (through scripts/deps.sh, with the project's own packages) whichever of
# the given Debian packages is missing.
bench_need() {
  local p missing=()
  for p in "$@"; do
    [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" == "install ok installed" ]] || missing+=("$p")
  done
  if [[ ${#missing[@]} -gt 0 ]]; then "$bench_root/scripts/deps.sh" "${missing[@]}"; fi
}

# bench_setup NAME: builds the Release server, makes the scratch folder and keys (bench_make_work NAME) and
# sets bench_user.
bench_setup() {
  bench_build_server
  bench_make_work "$1"
  bench_user=$(id -un)
}

# Installs what is missing, builds the Release server and the load generator, makes a scratch folder
# (bench_work) and keys. Build output goes to $bench_work/../ only on failure.
bench_prepare() {
  bench_need libssh-dev openssh-server openssh-client g++ python3
  bench_build_server
  mkdir -p "$bench_tools"
  local src="$bench_root/bench/tools/ssh_load.cpp"
  if [[ ! -x "$bench_load" || "$src" -nt "$bench_load" ]]; then
    g++ -O2 -std=c++20 -Wall -Wextra -pthread "$src" -lssh -o "$bench_load"
  fi

  bench_make_work bench
  ssh-keygen -q -t ed25519 -N "" -C bench-stranger -f "$bench_work/stranger"
  bench_user=$(id -un)
}

bench_free_port() {
  "$bench_py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits (at most 10 s) until PORT on 127.0.0.1 is listening, without connecting to it: a probe connection
# would count against the server's admission limits.
bench_wait_listen() {
  local port=$1 pid=$2 i
  for ((i = 0; i < 200; i++)); do
    kill -0 "$pid" 2>/dev/null || { echo "bench: server $pid exited during start-up" >&2; return 1; }
    [[ -n "$(ss -Hltn "sport = :$port" 2>/dev/null)" ]] && return 0
    sleep 0.05
  done
  echo "bench: nothing listens on port $port" >&2
  return 1
}

# bench_start_ours PORT [VAR=value ...]: sets ours_pid. Runs in the scratch folder so no .env is picked up.
bench_start_ours() {
  local port=$1
  shift
  (cd "$bench_work" && exec env "$@" "$bench_server" \
    -ssh_listen_addr "127.0.0.1:$port" -http_listen_addr 127.0.0.1:0 -monitoring_addr "" \
    -private_key_path "" -ed25519_private_key_path "$bench_work/hostkey" \
    -authorized_keys "$bench_work/authorized_keys" -telemetry=false >>"$bench_work/sshtunnel.log" 2>&1) &
  ours_pid=$!
  bench_pids+=("$ours_pid")
  bench_wait_listen "$port" "$ours_pid"
}

# bench_start_sshd PORT [config line ...]: sets sshd_pid. The same host key, user key and algorithms as
# the other side: ed25519 host key, curve25519-sha256, chacha20-poly1305. sshd keeps the first value of a
# keyword, so the given lines come first and override the defaults (e.g. "Ciphers ...").
bench_start_sshd() {
  local port=$1
  shift
  local cfg="$bench_work/sshd_config.$port"
  {
    local line
    for line in "$@"; do echo "$line"; done
    echo "Port $port"
    echo "ListenAddress 127.0.0.1"
    echo "HostKey $bench_work/hostkey"
    echo "PidFile $bench_work/sshd.$port.pid"
    echo "AuthorizedKeysFile $bench_work/authorized_keys"
    echo "StrictModes no"
    echo "UsePAM no"
    echo "PasswordAuthentication no"
    echo "KbdInteractiveAuthentication no"
    echo "PermitRootLogin prohibit-password"
    echo "KexAlgorithms curve25519-sha256"
    echo "HostKeyAlgorithms ssh-ed25519"
    echo "Ciphers chacha20-poly1305@openssh.com"
    echo "LogLevel ERROR"
  } >"$cfg"
  /usr/sbin/sshd -f "$cfg" -D -e >>"$bench_work/sshd.log" 2>&1 &
  sshd_pid=$!
  bench_pids+=("$sshd_pid")
  bench_wait_listen "$port" "$sshd_pid"
}

# bench_sample_start PID [INTERVAL_S]: sets sample_pid, writing to sample_out.
bench_sample_start() {
  sample_out="$bench_work/sample.$1.$RANDOM"
  "$bench_py" "$bench_root/bench/tools/proc_sample.py" "$1" "${2:-0.2}" >"$sample_out" &
  sample_pid=$!
  bench_pids+=("$sample_pid")
}

# Stops the sampler and sets sample_line to its line (it first waits for the server's children to be
# reaped). Not to be called in a subshell: only this shell can wait for the sampler.
bench_sample_stop() {
  kill -TERM "$sample_pid"
  wait "$sample_pid" || true
  bench_forget "$sample_pid"
  sample_line=$(cat "$sample_out")
}

# bench_stop PID: stops one process started here and waits for it.
bench_stop() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  bench_forget "$1"
}

bench_forget() {
  local keep=() pid
  for pid in "${bench_pids[@]}"; do [[ "$pid" == "$1" ]] || keep+=("$pid"); done
  bench_pids=("${keep[@]}")
}

# kv KEY LINE: the value of KEY in a `key=value ...` line.
kv() {
  local key=$1 word
  for word in $2; do
    [[ "$word" == "$key="* ]] && { echo "${word#*=}"; return 0; }
  done
  echo 0
}

# Opens an HTTP tunnel through sshtunnel with the OpenSSH client (`ssh -tt -R NAME:80:127.0.0.1:SERVICE`,
# standard input on fd 3) and waits for the server's "Forwarding HTTP traffic from ..." line: sets
# bench_tunnel_pid and bench_tunnel_host (the name the server gave).
# Usage: bench_open_tunnel PORT SERVICE OUT [NAME (default bench)]
bench_open_tunnel() {
  local port=$1 service=$2 out=$3 name=${4:-bench} url="" i
  ssh -F "$bench_work/ssh_config" -tt -p "$port" -R "$name:80:127.0.0.1:$service" \
    "$bench_user@127.0.0.1" <&3 >"$out" 2>&1 &
  bench_tunnel_pid=$!
  bench_pids+=("$bench_tunnel_pid")
  for ((i = 0; i < 200; i++)); do
    url=$(grep -aom1 'Forwarding HTTP traffic from https\?://[^[:space:]]*' "$out" || true)
    [[ -n "$url" ]] && break
    kill -0 "$bench_tunnel_pid" 2>/dev/null || break
    sleep 0.05
  done
  [[ -n "$url" ]] || { echo "bench: no HTTP forward from sshtunnel:" >&2; cat "$out" >&2; exit 1; }
  bench_tunnel_host=${url##*://}
  bench_tunnel_host=${bench_tunnel_host%:*}
}

# PSS in KiB summed over PID and its descendants (sshd forks per connection).
bench_tree_pss_kib() {
  "$bench_py" - "$1" <<'PY'
import os, sys
root = int(sys.argv[1])
children = {}
for d in os.listdir("/proc"):
    if d.isdigit():
        try:
            with open(f"/proc/{d}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(d))
        except OSError:
            pass
total, todo = 0, [root]
while todo:
    pid = todo.pop()
    todo += children.get(pid, [])
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            total += sum(int(l.split()[1]) for l in f if l.startswith("Pss:"))
    except OSError:
        pass
print(total)
PY
}

# bench_nginx_conf NAME WORKERS ACCESS_LOG: the shared top of a config (prefix folder $bench_work/NAME); the
# caller appends the server blocks and the closing brace of the http block.
bench_nginx_conf() {
  local workers=$2 access_log=$3 p="$bench_work/$1" nginx_user=""
  # Started by root, nginx would run its workers as nobody, who cannot read the scratch folder.
  if ((EUID == 0)); then nginx_user="user $(id -un) $(id -gn);"; fi
  mkdir -p "$p"
  cat <<EOF
daemon off;
worker_processes $workers;
pid $p/nginx.pid;
error_log $p/error.log warn;
$nginx_user
events { worker_connections 4096; }
http {
  access_log $access_log;
  client_body_temp_path $p/body;
  proxy_temp_path $p/proxy;
  fastcgi_temp_path $p/fastcgi;
  uwsgi_temp_path $p/uwsgi;
  scgi_temp_path $p/scgi;
  types { }
  default_type application/octet-stream;
  keepalive_requests 1000000;
EOF
}
