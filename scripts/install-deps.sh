#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the agent needs,
# then the pinned npm packages (jQuery for the embedded assets, playwright-core for the
# browser tests). Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
  build-essential cmake ninja-build pkg-config git ca-certificates \
  libboost-dev libcurl4-openssl-dev nlohmann-json3-dev libzip-dev libsodium-dev \
  libgtest-dev googletest zip unzip clang-14 libclang-rt-14-dev \
  cups cups-bsd cups-client xdg-utils xdg-user-dirs desktop-file-utils shared-mime-info \
  libfile-mimeinfo-perl psmisc iproute2 procps curl \
  chromium
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y -q --no-install-recommends nodejs npm
fi

npm ci --ignore-scripts --no-audit --no-fund
