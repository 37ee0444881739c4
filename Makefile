# The commands people type. Each one installs what is missing, configures and builds first.
#   make demo     key built-in frames through the loaded module, into demo/
#   make test     build the Linux and Windows presets and run every test (Wine included)
#   make bench    run the benchmarks
#   make package  zip what a user copies into the host's plug-in folder, into dist/

SHELL := /bin/bash
JOBS ?= $(shell nproc)
NATIVE := build/native
WINDOWS := build/windows

.PHONY: all deps bench-deps native windows demo test bench package clean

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

demo: native
	scripts/demo.sh $(NATIVE)
	scripts/melt-demo.sh $(NATIVE)

test: native windows
	ctest --preset native -j $(JOBS)
	ctest --preset windows -j $(JOBS)

bench: bench-deps native
	scripts/bench.sh $(NATIVE)

package: windows
	cmake --build --preset windows --target package-zip

clean:
	rm -rf build demo dist
