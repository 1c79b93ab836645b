#!/usr/bin/env bash
# Installs every Debian package that building, running and testing zerun-server needs.
# Idempotent: safe to run again on a machine that already has everything.
set -euo pipefail

packages=(
    # toolchain
    g++ cmake ninja-build ccache pkg-config
    # libraries
    libboost1.81-all-dev libboost-url1.81-dev
    libcurl4-openssl-dev libssl-dev libargon2-dev libre2-dev
    nlohmann-json3-dev libyaml-cpp-dev libcli11-dev libfmt-dev
    # tests, benchmarks, fuzzing
    libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev
    # real programs the tests drive inside their sandbox
    iptables iproute2 util-linux openssl curl faketime python3 argon2 procps
    openssh-server openssh-client sudo fail2ban
    # terminal emulator the full-screen dialog tests drive
    tmux
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done

if [ "${#missing[@]}" -gt 0 ]; then
    # Only installing needs root: with everything there, anyone may run this.
    if [ "$(id -u)" -ne 0 ]; then
        echo "install-deps.sh must run as root to install: ${missing[*]}" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    # openssh-server and fail2ban must not start a daemon on the build machine
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
        chmod 0755 /usr/sbin/policy-rc.d
        trap 'rm -f /usr/sbin/policy-rc.d' EXIT
    fi
    apt-get install -y --no-install-recommends "${missing[@]}"
fi
