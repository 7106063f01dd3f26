# make        configure and build everything into build/
# make test   install what is missing, build, run every test through CTest
# make run    install what is missing, build, start the local server and Keelhaven
BUILD ?= build
CMAKE_ARGS ?=
JOBS ?= $(shell nproc)

.PHONY: all setup configure build test run clean

all: build

setup:
	scripts/setup $(BUILD)

configure:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: setup build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: setup build
	scripts/run $(BUILD)

clean:
	rm -rf $(BUILD)
