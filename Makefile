# make        configure and build everything into build/
# make test   install what is missing, build, run every test through CTest
# make run    install what is missing, build, start the local server and Keelhaven
# make fuzz   install what is missing, build the libFuzzer targets into build-fuzz/, run each FUZZ_SECONDS
# make package install what is missing, build, write the Debian package build/keelhaven_<version>_<arch>.deb
# make windows install what is missing, cross-build the Windows program (Qt for Windows is built
#              once into its cache), lay it out in build-win/dist/Keelhaven/ and zip it
# make windows-installer  the same, then build-win/dist/KeelhavenSetup-<version>.exe (NSIS)
# make release  the .deb, the Windows installer and zip, and a signed manifest in build/release/
#               (scripts/release; README, "Publishing")
BUILD ?= build
CMAKE_ARGS ?=
JOBS ?= $(shell nproc)
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30
FUZZ_TARGETS ?=
FUZZ_CMAKE_ARGS ?=

.PHONY: all setup configure build test run fuzz package windows windows-installer release clean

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

fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DKHV_FUZZ=ON -DKHV_WITH_BENCH=OFF \
	  -DKHV_GEOIP_DB=$(abspath $(BUILD))/geo/GeoLite2-City.mmdb $(FUZZ_CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target khv_fuzzers
	fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

package: setup build
	cmake --build $(BUILD) --target package

windows: setup
	scripts/windows-build build-win

windows-installer: windows
	scripts/windows-installer build-win

release: setup
	scripts/release

clean:
	rm -rf $(BUILD)
