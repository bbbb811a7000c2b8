#!/usr/bin/env bash
# The agent's benchmark in one command: installs what it needs, builds a Release agent in a
# build folder of its own, then measures it next to nginx on this machine and prints the
# tables (Markdown). See bench/README.md.
#
# Environment:
#   BENCH_BUILD_DIR      build folder (default: build-bench in the repository)
#   BENCH_DURATION       seconds per wrk run (default 10)
#   BENCH_LEAK_REQUESTS  requests of the leak check (default 1000000)
#   BENCH_OUT            also write the tables to this file
#   SKIP_DEPS=1          don't install packages
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${BENCH_BUILD_DIR:-$repo/build-bench}

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

if [ "${SKIP_DEPS:-0}" != 1 ]; then
  # The agent's own build packages come from the project's script, only when something is missing.
  if ! command -v cmake >/dev/null || ! command -v ninja >/dev/null || ! command -v g++ >/dev/null ||
    ! pkg-config --exists libcurl libzip libsodium 2>/dev/null ||
    [ ! -f "$repo/node_modules/jquery/dist/jquery.min.js" ] || [ ! -d /usr/include/boost/beast ]; then
    "$repo/scripts/install-deps.sh"
  fi
  missing=()
  for tool in wrk:wrk nginx:nginx-light cupsd:cups lpr:cups-bsd lpadmin:cups-client curl:curl ip:iproute2 strip:binutils; do
    command -v "${tool%%:*}" >/dev/null 2>&1 || [ -x "/usr/sbin/${tool%%:*}" ] || missing+=("${tool#*:}")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    # Debian's policy-rc.d or a missing init keeps the nginx and cups services from starting;
    # the benchmark runs its own instances either way.
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" ||
      { $SUDO apt-get update -q && $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"; }
  fi
fi
export PATH="$PATH:/usr/sbin:/sbin"

echo "Building the Release agent in $build ..." >&2
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXILO_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target Vexilo_Brivaxo >&2
g++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -o "$build/vxbench" "$here/vxbench.cpp"
# What the libraries of the outgoing requests weigh: an empty program, alone and with libcurl.
gcc -O2 -Wall -Wextra -o "$build/linkrss-alone" "$here/linkrss.c"
gcc -O2 -Wall -Wextra -DWITH_CURL -o "$build/linkrss-curl" "$here/linkrss.c" -lcurl
gcc -O2 -Wall -Wextra -DWITH_CURL -DWITH_INIT -o "$build/linkrss-init" "$here/linkrss.c" -lcurl

export BENCH_AGENT="$build/Vexilo_Brivaxo" BENCH_TOOL="$build/vxbench" BENCH_LUA="$here/report.lua"
export BENCH_LINKRSS="$build/linkrss"

# Start-up with this machine's own resolver, for comparison: the usage report then waits for
# the DNS answer about the remote service before the server listens.
BENCH_HOST_STARTUP=$("$here/measure.sh" --host-startup 2>/dev/null || echo "n/a")
export BENCH_HOST_STARTUP

# The measurements run in a network namespace of their own (only loopback): no other program's
# ports in the way, and the usage report fails at once, as on a machine without network.
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n "$here/measure.sh"
fi
echo "note: no network namespace (needs root); measuring in the machine's own network" >&2
exec "$here/measure.sh"
