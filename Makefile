# The commands people type. Each one installs what is missing, configures and builds first.
#   make demo     key built-in frames through the loaded module, into demo/
#   make test     build the Linux and Windows presets and run every test (Wine included), and
#                 build and run the tests of the SIMD code unoptimised (the debug preset) and
#                 those of the programs that run threads under ThreadSanitizer (the tsan preset)
#   make bench    run the benchmarks
#   make fuzz     fuzz the effect, zqhost's TIFF reader and its file layer for FUZZ_SECONDS each
#                 (default 600)
#                 with clang's libFuzzer
#   make package  zip what a user copies into the host's plug-in folder, into dist/
#   make deb      the Debian package of zqhost, zqhost-farm and the frei0r plug-in, into dist/

SHELL := /bin/bash
JOBS ?= $(shell nproc)
NATIVE := build/native
WINDOWS := build/windows

FUZZ_SECONDS ?= 600

.PHONY: all deps bench-deps native windows asan tsan debug demo test fuzz bench package deb clean

all: native

deps:
	@scripts/install-deps.sh test

bench-deps:
	@scripts/install-deps.sh bench

native: deps
	cmake --preset native
	cmake --build --preset native -j $(JOBS)

windows: deps
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)

# The demo builds only the programs it runs.
demo: deps
	cmake --preset native
	cmake --build --preset native -j $(JOBS) --target demo_programs
	scripts/demo.sh $(NATIVE)
	scripts/melt-demo.sh $(NATIVE)

asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

# Only the programs that run threads (zqhost render's frame threads, the stop signals, the stress
# battery, the frei0r plug-in's and the platform's threads), under ThreadSanitizer.
tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)

# Only the tests of the SIMD code, built at -O0: a vector helper compiled out of line can disagree
# with its caller on how vectors are passed, which optimised builds hide by inlining it.
debug: deps
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)

test: native windows asan debug tsan
	ctest --preset native -j $(JOBS)
	ctest --preset debug -j $(JOBS)
	ctest --preset tsan -j $(JOBS)
	ctest --preset windows -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	scripts/fuzz.sh smoke

fuzz: deps
	scripts/fuzz.sh run $(FUZZ_SECONDS)

bench: bench-deps native
	scripts/bench.sh $(NATIVE)

package: windows
	cmake --build --preset windows --target package-zip

# dist/zadir-ozere-zod_<version>_amd64.deb, installing under /usr (cmake/Debian.cmake).
deb: native
	cpack --config $(NATIVE)/CPackConfig.cmake

clean:
	rm -rf build demo dist
