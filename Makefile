# The two commands a newcomer needs: `make demo` (a real commit through the hook)
# and `make test` (every test, then again under ASan and UBSan).
PREFIX ?= /usr/local
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)
GENERATOR ?= Ninja
# A build tree configured with another generator is thrown away rather than
# failing with CMake's "generator does not match".
configure = @{ grep -qs '^CMAKE_GENERATOR:INTERNAL=$(GENERATOR)$$' $(1)/CMakeCache.txt || rm -rf $(1); } && \
  cmake -G "$(GENERATOR)" -S . -B $(1)

.PHONY: all setup shipped build build-asan test test-release test-asan demo install wheel deb bench fuzz clean

all: build

setup:
	@scripts/setup

# The binary and its man page only: what the demo, an install and the packages need.
shipped: setup
	$(call configure,$(BUILD)) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target shipped

build: setup
	$(call configure,$(BUILD)) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The sanitizer tree builds the binary and the unit tests only: the end-to-end
# tests are the release tree's driver pointed at this tree's binary.
build-asan: setup
	$(call configure,$(ASAN_BUILD)) -DCMAKE_BUILD_TYPE=Release -DPONDRIK_OPTIMIZE=-O1 -DPONDRIK_SANITIZE=ON -DPONDRIK_E2E=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

# The tool servers' equivalence tests drive the Python tools, not the binary:
# the release stage has run them already.
test-asan: build build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS)
	cd $(BUILD) && PONDRIK_TEST_BIN=$(abspath $(ASAN_BUILD))/pondrik ASAN_OPTIONS=detect_leaks=0 \
	  ctest --output-on-failure -j $(JOBS) -L e2e -E Equivalence

# Each stage in turn, with its time.
test:
	@scripts/test

demo: wheel deb
	@scripts/demo $(BUILD)

install: shipped
	cmake --install $(BUILD) --prefix $(PREFIX)

# dist/pondrik-<version>-py3-none-<platform>.whl: `pip install` it (or `uv add`
# it) and pondrik lands in the project's .venv/bin, where the hook looks first.
wheel: shipped
	@cmake --build $(BUILD) --target wheel
	@install -D -m 644 -t dist $(BUILD)/dist/pondrik-*.whl
	@ls dist/pondrik-*.whl

# $(BUILD)/pondrik_<version>_<arch>.deb: `apt install ./$(BUILD)/pondrik_...deb`.
deb: shipped
	@cd $(BUILD) && cpack -G DEB

bench: build
	@bench/all $(BUILD)

# The fuzz targets (see the README's "Fuzzing"); never part of `all` or `test`.
fuzz: setup
	$(call configure,$(FUZZ_BUILD)) -DCMAKE_BUILD_TYPE=Release -DPONDRIK_OPTIMIZE="-O1 -g" -DPONDRIK_SANITIZE=ON -DPONDRIK_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_config fuzz_split fuzz_timestamp fuzz_log

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) dist
