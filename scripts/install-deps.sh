#!/bin/sh
# Installs Debian packages, skipping the ones already present so repeated
# runs cost nothing. Without arguments: what the build and the tests need
# (chromium drives the example site in tests/web/test_browser.py; nginx,
# cgi-fcgi from libfcgi-bin and lighttpd are the real peers of the FastCGI
# and CGI tests; wrk drives tests/web/test_load.py).
set -e
packages="${*:-cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev python3 curl chromium nginx libfcgi-bin lighttpd wrk}"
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
