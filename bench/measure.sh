#!/usr/bin/env bash
# The measurements behind bench/run.sh (which builds and sets BENCH_AGENT, BENCH_TOOL and
# BENCH_LUA). Prints Markdown tables on standard output, progress on standard error.
#   measure.sh                 everything (run.sh starts it in a network namespace of its own)
#   measure.sh --host-startup  only the start-up time, in the machine's own network
set -uo pipefail

agent_exe=${BENCH_AGENT:?set by bench/run.sh}
tool=${BENCH_TOOL:?set by bench/run.sh}
lua=${BENCH_LUA:?set by bench/run.sh}
duration=${BENCH_DURATION:-10}
leak_requests=${BENCH_LEAK_REQUESTS:-1000000}
export PATH="$PATH:/usr/sbin:/sbin"

work=$(mktemp -d /tmp/vxbench.XXXXXX)
chmod 755 "$work"  # CUPS filters and backends run as lp and must get through it
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

say() { echo "bench: $*" >&2; }

# Only loopback in sight: a namespace of our own, where fixed ports are ours.
private_net=0
if [ -z "$(ip -o link show 2>/dev/null | grep -v ': lo:')" ]; then
  private_net=1
  ip link set lo up
fi

free_port() {
  local p
  for p in $(shuf -i 20000-60000 -n 100); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
}

if [ $private_net = 1 ]; then
  agent_port=8201 nginx_port=8280 sink_port=9100
else
  agent_port=$(free_port) nginx_port=$(free_port) sink_port=$(free_port)
fi

# --- the agent -----------------------------------------------------------------------------

# A program folder of its own: executable, data/preferences.txt with the port, and a warm
# printer cache (printers.json) of a few rows.
make_program_folder() {
  local dir=$1
  mkdir -p "$dir/data"
  cp "$agent_exe" "$dir/Vexilo_Brivaxo"
  printf '{"port":"%s"}' "$agent_port" >"$dir/data/preferences.txt"
  printf '%s' '[{"Host":"","Name":"RAWQ","ShareName":"","Shared":"1"},{"Host":"","Name":"Label","ShareName":"","Shared":"1"},{"Host":"","Name":"Office","ShareName":"","Shared":"1"},{"Host":"","Name":"Receipt","ShareName":"","Shared":"1"}]' \
    >"$dir/data/printers.json"
}

agent_pid=""
start_ms=""
# start_agent [VAR=value ...]: starts the agent (working directory: its program folder) and
# waits for its first answer; sets agent_pid and start_ms.
start_agent() {
  rm -f "$work/start.ms"
  (cd "$work/agent" && exec env "$@" "$tool" start "$agent_port" "$work/start.ms" -- ./Vexilo_Brivaxo \
    >>"$work/agent.out" 2>&1) &
  agent_pid=$!
  pids+=("$agent_pid")
  local i
  for i in $(seq 1 400); do
    [ -s "$work/start.ms" ] && break
    sleep 0.05
  done
  start_ms=$(cat "$work/start.ms" 2>/dev/null || echo -1)
}

stop_pid() {
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  return 0
}

status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
rollup_kb() { awk -v k="$2:" '$1 == k { s += $2 } END { print s + 0 }' "/proc/$1/smaps_rollup"; }
private_kb() {
  awk '$1 == "Private_Clean:" || $1 == "Private_Dirty:" { s += $2 } END { print s + 0 }' "/proc/$1/smaps_rollup"
}
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

if [ "${1:-}" = "--host-startup" ]; then
  make_program_folder "$work/agent"
  start_agent
  stop_pid "$agent_pid"
  echo "$start_ms"
  exit 0
fi

# --- wrk -----------------------------------------------------------------------------------

# wrk URL CONNECTIONS SECONDS [FORM BODY]: prints "rps p50 p90 p99 max errors requests" (ms).
run_wrk() {
  local url=$1 conns=$2 secs=$3 body=${4:-} threads=2
  [ "$conns" -lt 2 ] && threads=1
  local line
  line=$(VXBENCH_BODY=$body wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -s "$lua" "$url" 2>&1 | grep '^VXBENCH')
  awk -v line="$line" 'BEGIN {
    n = split(line, kv, " ")
    for (i = 2; i <= n; i++) { split(kv[i], p, "="); v[p[1]] = p[2] }
    if (v["duration_us"] == 0) { print "0 0 0 0 0 1 0"; exit }
    printf "%.0f %.2f %.2f %.2f %.2f %d %d\n", v["requests"] / (v["duration_us"] / 1e6),
      v["p50_us"] / 1000, v["p90_us"] / 1000, v["p99_us"] / 1000, v["max_us"] / 1000,
      v["errors"] + v["non2xx"], v["requests"]
  }'
}

declare -A result
conn_levels=(1 16 64)
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)

# --- set-up: private CUPS with a raw queue, and the printer at its end ---------------------

say "private CUPS scheduler and raw queue"
cups=$work/cups
mkdir -p "$cups"/{etc/ppd,spool/tmp,cache,run,log}
cat >"$cups/etc/cups-files.conf" <<EOF
ServerRoot $cups/etc
RequestRoot $cups/spool
TempDir $cups/spool/tmp
CacheDir $cups/cache
StateDir $cups/run
AccessLog $cups/log/access_log
ErrorLog $cups/log/error_log
PageLog $cups/log/page_log
Printcap $cups/etc/printcap
ServerBin /usr/lib/cups
DataDir /usr/share/cups
User lp
Group lp
SystemGroup root
EOF
cat >"$cups/etc/cupsd.conf" <<EOF
Listen $cups/cups.sock
Browsing No
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
MaxLogSize 0
LogLevel warn
MaxJobs 0
PreserveJobHistory No
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
echo "Community" >"$cups/etc/snmp.conf"  # no SNMP probe by the socket backend
cp /etc/cups/raw.types /etc/cups/raw.convs "$cups/etc/" 2>/dev/null
export CUPS_SERVER=$cups/cups.sock
cupsd -f -c "$cups/etc/cupsd.conf" -s "$cups/etc/cups-files.conf" >"$cups/log/cupsd.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do lpstat -r 2>/dev/null | grep -q "is running" && break; sleep 0.05; done
"$tool" sink "$sink_port" "$work/sink.count" &
pids+=($!)
lpadmin -p RAWQ -E -v "socket://127.0.0.1:$sink_port"
printf '^XA^FO50,50^A0N,40,40^FDVexilo bench^FS^XZ\n' >"$work/job.txt"

# --- start-up and idle memory --------------------------------------------------------------

make_program_folder "$work/agent"
say "start-up (5 starts)"
sleep 2  # let the scheduler finish setting up the queue first
startups=()
for i in 1 2 3 4 5; do
  start_agent
  startups+=("$start_ms")
  [ "$i" -lt 5 ] && stop_pid "$agent_pid"
done
say "start-up times (ms): ${startups[*]}"
startup_median=$(printf '%s\n' "${startups[@]}" | sort -n | sed -n 3p)
startup_max=$(printf '%s\n' "${startups[@]}" | sort -n | tail -1)
sleep 1
idle_rss=$(status_kb "$agent_pid" VmRSS)
idle_pss=$(rollup_kb "$agent_pid" Pss)
idle_private=$(private_kb "$agent_pid")
idle_anon=$(status_kb "$agent_pid" RssAnon)
idle_file=$(status_kb "$agent_pid" RssFile)
# The largest parts of it, by mapped file (anonymous memory under "[anon]").
idle_parts=$(awk '/^[0-9a-f]+-[0-9a-f]+ / { name = NF >= 6 ? $6 : "[anon]"; sub(".*/", "", name) }
  /^Rss:/ { rss[name] += $2 }
  END { for (n in rss) printf "%d %s\n", rss[n], n }' "/proc/$agent_pid/smaps" |
  sort -rn | head -8 | awk '{ printf "%s%s %.1f", (NR > 1 ? ", " : ""), $2, $1 / 1024 }')

# --- nginx: the same small answer, as the ceiling -----------------------------------------

say "nginx"
ng=$work/nginx
mkdir -p "$ng/tmp" "$ng/files"
# The agent's client script as a file, for a ceiling that sends the same bytes.
curl -s -o "$ng/files/vexilo.js" "http://127.0.0.1:$agent_port/static/vexilo.js"
cat >"$ng/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $ng/nginx.pid;
error_log $ng/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $ng/tmp;
  proxy_temp_path $ng/tmp;
  fastcgi_temp_path $ng/tmp;
  uwsgi_temp_path $ng/tmp;
  scgi_temp_path $ng/tmp;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      default_type "text/plain; charset=utf-8";
      return 200 "Ready to print";
    }
    location = /vexilo.js {
      root $ng/files;
      default_type "text/javascript";
    }
  }
}
EOF
# nginx runs beside the agent for the whole measurement, and each agent run is paired with an
# nginx run (same connections, same length) right before it: this machine's speed drifts by a
# third within minutes (other guests on the host), and a ratio of two runs taken seconds
# apart follows the drift. At 64 connections, where the targets are, BENCH_PAIRS pairs are
# run and the pair with the median ratio is reported.
nginx -p "$ng" -c "$ng/nginx.conf" -e "$ng/error.log" &
nginx_pid=$!
pids+=("$nginx_pid")
for _ in $(seq 1 100); do curl -fs "http://127.0.0.1:$nginx_port/" >/dev/null && break; sleep 0.05; done
pairs=${BENCH_PAIRS:-3}

# measure_pair KEY URL CONNS [NGINX_PATH]: sets result[KEY:CONNS] and result[nginx@KEY:CONNS].
measure_pair() {
  local key=$1 url=$2 c=$3 nginx_path=${4:-/} n i best="" runs=1
  [ "$c" = 64 ] && runs=$pairs
  local lines=()
  for i in $(seq 1 "$runs"); do
    n=$(run_wrk "http://127.0.0.1:$nginx_port$nginx_path" "$c" "$duration")
    a=$(run_wrk "$url" "$c" "$duration")
    lines+=("$(awk -v a="$a" -v n="$n" 'BEGIN { split(a, x, " "); split(n, y, " ");
      printf "%.4f|%s|%s\n", (y[1] > 0 ? x[1] / y[1] : 0), a, n }')")
  done
  best=$(printf '%s\n' "${lines[@]}" | sort -t'|' -k1,1n | sed -n "$(( (runs + 1) / 2 ))p")
  result[$key:$c]=$(echo "$best" | cut -d'|' -f2)
  result[nginx@$key:$c]=$(echo "$best" | cut -d'|' -f3)
  result[ratios@$key:$c]=$(printf '%s\n' "${lines[@]}" | cut -d'|' -f1 | awk '{ printf "%s%.2f", (NR > 1 ? " " : ""), $1 }')
}

# --- the agent's answers --------------------------------------------------------------------

paths=(/print/status /print/list /static/vexilo.js /)
load_rss=0
for path in "${paths[@]}"; do
  for c in "${conn_levels[@]}"; do
    say "agent $path, $c connection(s)"
    if [ "$c" = 64 ]; then
      # The resident size half-way through the first agent run.
      (sleep "$(awk -v d="$duration" 'BEGIN { print d * 1.5 }')"; status_kb "$agent_pid" VmRSS >"$work/load.rss") &
      sampler=$!
    fi
    measure_pair "$path" "http://127.0.0.1:$agent_port$path" "$c"
    if [ "$c" = 64 ]; then
      wait "$sampler"
      r=$(cat "$work/load.rss" 2>/dev/null || echo 0)
      [ "${r:-0}" -gt "$load_rss" ] && load_rss=$r
    fi
  done
done
# The client script next to nginx sending the same bytes from a file.
say "agent /static/vexilo.js next to nginx sending the same file"
measure_pair same-bytes "http://127.0.0.1:$agent_port/static/vexilo.js" 64 /vexilo.js
peak_rss=$(status_kb "$agent_pid" VmHWM)
sleep 2
after_rss=$(status_kb "$agent_pid" VmRSS)

# --- leak check: a long run on /print/status ------------------------------------------------

say "leak check: $leak_requests requests on /print/status"
# Four equal parts; the resident size after each (idle for a second) shows any trend.
rps64=$(echo "${result[/print/status:64]}" | cut -d' ' -f1)
[ "${rps64:-0}" -gt 0 ] || rps64=10000
leak_done=0
leak_errors=0
leak_series=$(status_kb "$agent_pid" VmRSS)
leak_before=$leak_series
for part in 1 2 3 4; do
  goal=$((leak_requests * part / 4))
  while [ "$leak_done" -lt "$goal" ]; do
    secs=$(awk -v n="$((goal - leak_done))" -v r="$rps64" 'BEGIN { s = int(n / r * 1.1) + 1; print (s < 3 ? 3 : s) }')
    read -r _ _ _ _ _ e n <<<"$(run_wrk "http://127.0.0.1:$agent_port/print/status" 64 "$secs")"
    [ "${n:-0}" -gt 0 ] || break 2
    leak_done=$((leak_done + n))
    leak_errors=$((leak_errors + e))
  done
  sleep 1
  leak_series="$leak_series $(status_kb "$agent_pid" VmRSS)"
done
leak_after=$(status_kb "$agent_pid" VmRSS)
leak_series_mb=$(for k in $leak_series; do mb "$k"; echo -n " "; done)

# --- print jobs end to end ------------------------------------------------------------------

say "print jobs through /api/print to the raw queue"
read -r lpr_mean lpr_p50 lpr_p99 lpr_failed <<<"$("$tool" times 20 -- lpr -P RAWQ -o raw "$work/job.txt" |
  sed 's/[a-z0-9_]*=//g')"
for _ in $(seq 1 300); do  # the direct jobs first
  [ "$(cat "$work/sink.count" 2>/dev/null || echo 0)" -ge 20 ] && break
  sleep 0.1
done
sent_before=$(cat "$work/sink.count" 2>/dev/null || echo 0)
job_body="data=%5EXA%5EFO50%2C50%5EA0N%2C40%2C40%5EFDVexilo+bench%5EFS%5EXZ&printer=RAWQ"
result[print:1]=$(run_wrk "http://127.0.0.1:$agent_port/api/print" 1 "$duration" "$job_body")
result[print:4]=$(run_wrk "http://127.0.0.1:$agent_port/api/print" 4 "$duration" "$job_body")
jobs_sent=$(( $(echo "${result[print:1]}" | cut -d' ' -f7) + $(echo "${result[print:4]}" | cut -d' ' -f7) ))
jobs_expected=$((sent_before + jobs_sent))
for _ in $(seq 1 600); do
  [ "$(cat "$work/sink.count" 2>/dev/null || echo 0)" -ge "$jobs_expected" ] && break
  sleep 0.1
done
sleep 1  # jobs still in flight when wrk stopped arrive too
jobs_arrived=$(( $(cat "$work/sink.count" 2>/dev/null || echo 0) - sent_before ))
answer=$(curl -s -d "$job_body" "http://127.0.0.1:$agent_port/api/print")

# --- /print/list while four print jobs wait for the print lock ------------------------------

say "/print/list while print jobs are queued (lpr that takes 2 s)"
stop_pid "$agent_pid"
mkdir -p "$work/slow"
printf '#!/bin/sh\nsleep 2\nexit 0\n' >"$work/slow/lpr"
chmod 755 "$work/slow/lpr"
start_agent PATH="$work/slow:$PATH"
loops=()
for i in 1 2 3 4 5; do
  (while [ ! -e "$work/stop" ]; do
    curl -s -m 30 -d "$job_body" "http://127.0.0.1:$agent_port/api/print" >/dev/null || sleep 0.1
  done) &
  loops+=($!)
done
sleep 1  # one job in lpr, four waiting for the lock
queued_before=$(grep -c "Print on RAWQ" "$work/agent/log.txt")
measure_pair queued "http://127.0.0.1:$agent_port/print/list" 64
queued_jobs=$(( $(grep -c "Print on RAWQ" "$work/agent/log.txt") - queued_before ))
touch "$work/stop"
stop_pid "$agent_pid"
for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null; done

syscall_costs=$("$tool" syscalls "$work" | sed 's/[a-z_]*=//g; s/ / \/ /g')
linkrss() {
  local exe=${BENCH_LINKRSS:-}-$1
  [ -x "$exe" ] && mb "$("$exe" | sed 's/rss_kb=\([0-9]*\).*/\1/')" || echo n/a
}
exe_size=$(stat -c %s "$agent_exe")
strip -o "$work/stripped" "$agent_exe" 2>/dev/null && stripped_size=$(stat -c %s "$work/stripped") || stripped_size=0

# --- tables ---------------------------------------------------------------------------------

field() { echo "${result[$1]}" | cut -d' ' -f"$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
verdict() { if awk "BEGIN { exit !($1) }"; then echo "met"; else echo "**missed**"; fi; }

{
  echo "### Machine"
  echo
  echo "- CPU: $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(nproc) cores"
  echo "- memory: $(awk '/^MemTotal/ { printf "%.1f GB", $2 / 1048576 }' /proc/meminfo)"
  echo "- kernel: $(uname -r); $(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "- load average (1, 5, 15 min) at the start: $load_at_start; at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "- $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2), nginx $(nginx -v 2>&1 | sed 's/.*nginx\///') (worker_processes 1), agent as built (one event loop per core, up to four)"
  echo "- network: $([ $private_net = 1 ] && echo "a namespace of its own with only loopback" || echo "the machine's own (no namespace)")"
  echo "- wrk: ${duration} s per run, keep-alive, 1 thread for 1 connection, 2 threads otherwise"
  echo
  echo "### Throughput and latency (wrk --latency)"
  echo
  echo "Each agent row is paired with the nginx row below it, run just before it with the same"
  echo "connections (nginx answering the same small text); × nginx divides the two. At 64"
  echo "connections $pairs pairs were run and the pair with the median ratio is shown (all ratios in"
  echo "the last column)."
  echo
  echo "| answer | conns | req/s | × nginx | p50 ms | p90 ms | p99 ms | max ms | errors | ratios of all pairs |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"
  row() {  # row LABEL KEY CONNS
    local k=$2:$3 n=nginx@$2:$3
    echo "| $1 | $3 | $(field "$k" 1) | $(ratio "$(field "$k" 1)" "$(field "$n" 1)") | $(field "$k" 2) | $(field "$k" 3) | $(field "$k" 4) | $(field "$k" 5) | $(field "$k" 6) | ${result[ratios@$k]} |"
    echo "| nginx, paired run | $3 | $(field "$n" 1) | | $(field "$n" 2) | $(field "$n" 3) | $(field "$n" 4) | $(field "$n" 5) | $(field "$n" 6) | |"
  }
  for path in "${paths[@]}"; do
    for c in "${conn_levels[@]}"; do row "agent $path" "$path" "$c"; done
  done
  row "agent /print/list, 4 print jobs waiting ($queued_jobs jobs ran meanwhile)" queued 64
  row "agent /static/vexilo.js, paired with nginx sending the same $(stat -c %s "$ng/files/vexilo.js") bytes from a file" same-bytes 64
  echo
  echo "### Printing (private CUPS, raw queue, socket backend to a local sink)"
  echo
  echo "| measure | value |"
  echo "|---|---|"
  for c in 1 4; do
    echo "| /api/print, $c connection(s): jobs/s | $(field print:$c 1) |"
    echo "| /api/print, $c connection(s): latency p50 / p99 ms | $(field print:$c 2) / $(field print:$c 4) |"
  done
  echo "| lpr alone (20 runs): mean / p50 / p99 ms | $lpr_mean / $lpr_p50 / $lpr_p99 (failed: $lpr_failed) |"
  echo "| the agent's share of a job at 1 connection (p50 minus lpr p50) ms | $(awk -v a="$(field print:1 2)" -v b="$lpr_p50" 'BEGIN { printf "%.1f", a - b }') |"
  echo "| jobs answered during the runs / arrived at the printer (with those in flight when wrk stopped) | $jobs_sent / $jobs_arrived |"
  echo "| answer | \`$answer\` |"
  echo
  echo "### Memory, start-up, size"
  echo
  echo "| measure | value |"
  echo "|---|---|"
  echo "| idle RSS 1 s after start | $(mb "$idle_rss") MB (anonymous $(mb "$idle_anon") MB, file-backed $(mb "$idle_file") MB) |"
  echo "| idle PSS / private memory | $(mb "$idle_pss") MB / $(mb "$idle_private") MB |"
  echo "| largest parts of the idle RSS (MB) | $idle_parts |"
  echo "| RSS under the 64-connection load (half-way, largest) / peak (VmHWM) | $(mb "$load_rss") MB / $(mb "$peak_rss") MB |"
  echo "| RSS 2 s after the load | $(mb "$after_rss") MB |"
  echo "| leak check: RSS before / after $leak_done requests on /print/status ($leak_errors errors) | $(mb "$leak_before") MB / $(mb "$leak_after") MB (after each quarter: ${leak_series_mb% } MB) |"
  echo "| start-up to the first answer, 5 starts (median / max) | $startup_median / $startup_max ms |"
  echo "| start-up with the machine's own resolver (one start) | ${BENCH_HOST_STARTUP:-n/a} ms |"
  echo "| executable size (stripped) | $exe_size bytes ($stripped_size) |"
  echo "| RSS of an empty C program: alone / linked to libcurl / after curl_global_init | $(linkrss alone) / $(linkrss curl) / $(linkrss init) MB |"
  echo "| system calls on this machine: one that does nothing / stat of a folder / stat of a missing name / open, read to the end, close of a small file | $syscall_costs µs |"
  echo
  echo "### Targets"
  echo
  echo "| target | measured | |"
  echo "|---|---|---|"
  r=$(ratio "$(field /print/status:64 1)" "$(field nginx@/print/status:64 1)")
  echo "| /print/status ≥ 0.7 × nginx at 64 conns | $r | $(verdict "$r >= 0.7") |"
  r=$(ratio "$(field /static/vexilo.js:64 1)" "$(field nginx@/static/vexilo.js:64 1)")
  echo "| /static/vexilo.js ≥ 0.7 × nginx at 64 conns | $r | $(verdict "$r >= 0.7") |"
  r=$(ratio "$(field /print/list:64 1)" "$(field nginx@/print/list:64 1)")
  echo "| /print/list ≥ 0.5 × nginx at 64 conns | $r | $(verdict "$r >= 0.5") |"
  r=$(field /print/list:64 4)
  echo "| /print/list p99 < 10 ms at 64 conns | $r ms | $(verdict "$r < 10") |"
  r=$(field queued:64 4)
  echo "| /print/list p99 < 20 ms with print jobs queued | $r ms | $(verdict "$r < 20") |"
  echo "| idle RSS ≤ 8 MB | $(mb "$idle_rss") MB | $(verdict "$idle_rss <= 8192") |"
  echo "| no growth after 1,000,000 requests | $(mb "$leak_before") → $(mb "$leak_after") MB | $(verdict "$leak_after <= $leak_before + 256 && $leak_done >= 1000000") |"
  echo "| start-up to first answer < 50 ms (report fails at once) | $startup_median ms | $(verdict "$startup_median < 50") |"
} | tee "${BENCH_OUT:-/dev/null}"
