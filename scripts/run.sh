#!/usr/bin/env bash
# Installs what the agent needs, builds it and starts it from build/ (http://localhost:8201).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXILO_TESTS=OFF
cmake --build build -j"$(nproc)" --target Vexilo_Brivaxo
cd build
exec ./Vexilo_Brivaxo "$@"
