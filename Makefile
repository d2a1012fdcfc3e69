# The two commands of the README:
#   make demo   builds everything and runs `kelmidsim demo`
#   make test   builds everything and runs every test
#   make win16  builds the real 16-bit kelmid.drv (Open Watcom 2) into $(BUILD)/win16
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build demo test asan clean win16

all: build

deps:
	@scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The 16-bit driver: $(BUILD)/win16/kelmid.drv and its map (scripts/win16-build.sh).
win16:
	@scripts/win16-build.sh $(BUILD)/win16

demo: build
	@$(BUILD)/kelmidsim demo

test: build
	@scripts/fetch-midi.sh $(BUILD)/midi-data
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
	@$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DKELMID_SANITIZE=address,undefined -DKELMID_WERROR=ON -DKELMID_BENCH=OFF $(CMAKE_FLAGS)"

clean:
	rm -rf build build-asan build-fuzz
