# The two commands a newcomer needs: `make demo` (a real commit through the hook)
# and `make test` (every test, then again under ASan and UBSan).
PREFIX ?= /usr/local
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)

.PHONY: all setup build test test-release test-asan demo install wheel deb bench fuzz clean

all: build

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: setup
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DPONDRIK_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS)

test: test-release test-asan

demo: wheel deb
	@scripts/demo $(BUILD)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# dist/pondrik-<version>-py3-none-<platform>.whl: `pip install` it (or `uv add`
# it) and pondrik lands in the project's .venv/bin, where the hook looks first.
wheel: build
	@cmake --build $(BUILD) --target wheel
	@install -D -m 644 -t dist $(BUILD)/dist/pondrik-*.whl
	@ls dist/pondrik-*.whl

# $(BUILD)/pondrik_<version>_<arch>.deb: `apt install ./$(BUILD)/pondrik_...deb`.
deb: build
	@cd $(BUILD) && cpack -G DEB

bench: build
	@bench/all $(BUILD)

# The fuzz targets (see the README's "Fuzzing"); never part of `all` or `test`.
fuzz: setup
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DPONDRIK_SANITIZE=ON -DPONDRIK_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_config fuzz_split fuzz_timestamp fuzz_log

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) dist
