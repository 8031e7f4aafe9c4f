#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing (the
# tests check signatures with the openssl command line, and run nginx and tinyproxy as
# real servers on loopback ports of their own to exercise the HTTP client).
#
# The servers' packages would start and enable their system services on install; the
# tests never use those, so nothing is started during the install and the services are
# left stopped and disabled, keeping ports 80 and 8888 free.
set -euo pipefail
packages=(cmake make g++ libgtest-dev util-linux libssl-dev libexpat1-dev zlib1g-dev libisal-dev libpam0g-dev openssl
          nginx-light tinyproxy)
# Package name, then the system service it brings.
servers=(nginx-light:nginx tinyproxy:tinyproxy)
missing=()
for package in "${packages[@]}"; do
  # A removed package whose configuration files stay is still known to dpkg -s.
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # invoke-rc.d and deb-systemd-invoke start nothing while this policy answers 101. An
  # existing policy is the machine's own: it stays as it is.
  policy=/usr/sbin/policy-rc.d
  made_policy=false
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# Left by scripts/deps.sh while it installs packages.\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    made_policy=true
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
  if "$made_policy"; then
    rm -f "$policy"
    trap - EXIT
  fi
  for server in "${servers[@]}"; do
    package=${server%%:*}
    service=${server#*:}
    [[ " ${missing[*]} " == *" $package "* ]] || continue
    # Stopped in case an older policy let it start, then kept from starting at boot, with
    # systemd's links and the init script's alike.
    if [ -d /run/systemd/system ]; then
      systemctl stop "$service" >/dev/null 2>&1 || true
    elif [ -x "/etc/init.d/$service" ]; then
      "/etc/init.d/$service" stop >/dev/null 2>&1 || true
    fi
    if command -v systemctl >/dev/null; then
      systemctl disable "$service" >/dev/null 2>&1 || true
    fi
    if [ -x "/etc/init.d/$service" ]; then
      update-rc.d "$service" disable >/dev/null 2>&1 || true
    fi
  done
fi
