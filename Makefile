# The everyday commands; each one installs what it needs first (scripts/deps.sh).
.PHONY: test run bench format build fuzz soak package lint

# Seconds that `make fuzz` gives each fuzz program.
FUZZ_SECONDS ?= 60

# Builds everything and runs every test (unit, integration, GUI), as CI does.
test:
	bash scripts/test.sh

# Starts the launcher on a local demo content host.
run:
	bash scripts/run-demo.sh

# Runs clang-tidy 19 over every source and fails on any finding (not part of `make test`).
lint:
	bash scripts/lint.sh

# Builds and runs the benchmarks; each prints its figures.
bench:
	bash scripts/bench.sh

# Builds the fuzz programs, replays their seed corpora and fuzzes each for FUZZ_SECONDS.
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

# Runs the kill and fault campaigns longer (SOAK_KILL_INSTANTS, SOAK_FAULT_TRANSFERS).
soak:
	bash scripts/soak.sh

format:
	bash scripts/format.sh

# The self-update's release package and the Debian package, from the install rules.
package:
	bash scripts/package.sh

build:
	bash scripts/deps.sh
	cmake --preset default >/dev/null
	cmake --build --preset default -j $$(nproc)
