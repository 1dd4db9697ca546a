# The two everyday commands: `make run` and `make test`.
.PHONY: all run test deps build build-asan fuzz clean

GEN      = -G Ninja
BUILD    = build
ASAN     = build-asan
FUZZ     = build-fuzz
JOBS    ?= 2

all: build

deps:
	@sh scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(ASAN) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DVOK_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)

# Serves the example site on port 8080 (examples/demo.vok runs with
# build/vok examples/demo.vok).
run: build
	@$(BUILD)/vok --serve 8080 --根 examples/site

test: build build-asan
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@cd $(ASAN) && ctest --output-on-failure -j $(JOBS)

# Builds a fuzzer (tests/fuzz/FUZZ_TARGET.cpp) with clang's libFuzzer and
# runs it. FUZZ_SECONDS sets the run time; the corpus lives in
# build-fuzz/corpus-FUZZ_TARGET, seeded from tests/cases and from
# tests/fuzz/seeds/FUZZ_TARGET where a target has seeds of its own.
FUZZ_SECONDS ?= 60
FUZZ_TARGET ?= fuzz_front_end
fuzz: deps
	@cmake -S . -B $(FUZZ) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DVOK_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ) -j $(JOBS) --target $(FUZZ_TARGET)
	@mkdir -p $(FUZZ)/corpus-$(FUZZ_TARGET)
	@$(FUZZ)/$(FUZZ_TARGET) -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -timeout=10 $(FUZZ)/corpus-$(FUZZ_TARGET) $(wildcard tests/fuzz/seeds/$(FUZZ_TARGET)) tests/cases

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZ)

# Benchmarks vok against Lua, Python and PHP (see bench/run.py);
# BENCH_RUNS sets the number of timed runs of each program.
BENCH_RUNS ?= 5
.PHONY: bench
bench:
	@python3 bench/run.py --runs $(BENCH_RUNS)

# Benchmarks vok --serve against nginx and php -S with wrk (see bench/web.py).
.PHONY: bench-web
bench-web:
	@python3 bench/run.py --web

# Benchmarks vok --fcgi against php-cgi, both behind nginx, with wrk (see
# bench/fastcgi.py).
.PHONY: bench-fastcgi
bench-fastcgi:
	@python3 bench/run.py --fastcgi
