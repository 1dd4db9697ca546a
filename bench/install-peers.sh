#!/bin/sh
# Installs the peer interpreters the benchmarks compare vok with, for the web
# benchmark (bench/web.py) the load generator wrk and the nginx server, and
# for the FastCGI benchmark (bench/fastcgi.py) PHP's FastCGI servers php-fpm
# and php-cgi, and valgrind for counting instructions (bench/run.py
# --instructions).
exec sh "$(dirname "$0")/../scripts/install-deps.sh" lua5.4 python3 php8.2-cli php8.2-cgi php8.2-fpm wrk nginx valgrind
