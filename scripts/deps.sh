#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing (the
# tests check signatures with the openssl command line).
set -euo pipefail
packages=(cmake make g++ libgtest-dev util-linux libssl-dev libexpat1-dev zlib1g-dev libpam0g-dev openssl)
missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
fi
