#!/bin/sh
# Installs the peer interpreters the benchmarks compare vok with.
exec sh "$(dirname "$0")/../scripts/install-deps.sh" lua5.4 python3 php8.2-cli
