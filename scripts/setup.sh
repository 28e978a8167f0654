#!/usr/bin/env bash
# Installs every Debian package the project needs that is missing.
# Does nothing when all are present; exits non-zero with a clear message
# when something is missing and cannot be installed.
#
#   scripts/setup.sh        everything: tests, benchmarks, fuzzing
#   scripts/setup.sh run    only what building and loading the server needs
set -euo pipefail

packages=(
  build-essential cmake make pkg-config
  liburing-dev
  wamerican
)
if [[ "${1:-}" != run ]]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev
  )
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$p")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

echo "setup: installing missing packages: ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
  echo "setup: missing packages (${missing[*]}) and not running as root; install them with apt-get and retry" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if ! apt-get update -qq; then
  echo "setup: apt-get update failed; cannot install ${missing[*]}" >&2
  exit 1
fi
if ! apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
  echo "setup: apt-get install failed for: ${missing[*]}" >&2
  exit 1
fi
