#!/bin/sh
# Installs the peer interpreters the benchmarks compare vok with, and for the
# web benchmark (bench/web.py) the load generator wrk and the nginx server.
exec sh "$(dirname "$0")/../scripts/install-deps.sh" lua5.4 python3 php8.2-cli wrk nginx
