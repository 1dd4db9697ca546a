#!/bin/sh
# Installs the peer interpreters the benchmarks compare vok with, skipping
# the ones already present so repeated runs cost nothing. Works the same way
# as scripts/install-deps.sh, which installs what building vok needs.
set -e
packages="lua5.4 python3 php8.2-cli"
missing=""
for p in $packages; do
    dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
