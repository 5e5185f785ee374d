# make run   - install what is missing, build optimised, start the agent on port 5000
# make test  - install what is missing, build with ASan+UBSan, run every test suite
# make bench - optimised build, run the benchmarks
# make fuzz  - build the libFuzzer targets with clang (FUZZ_SECONDS=N runs each)
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 0

.PHONY: deps build run test bench fuzz clean

deps:
	@./scripts/install-deps

build: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DPAGENT_TESTS=OFF >/dev/null
	cmake --build build/release -j $(JOBS) --target pagent

run: build
	exec ./build/release/agent_side/pagent

test: deps
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DPAGENT_SANITIZE=ON >/dev/null
	cmake --build build/test -j $(JOBS)
	cd build/test && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DPAGENT_TESTS=OFF -DPAGENT_BENCH=ON >/dev/null
	cmake --build build/bench -j $(JOBS)
	./bench/run build/bench

fuzz: deps
	@# a cache left by another compiler would keep it; start that one afresh
	@grep -qs '^CMAKE_CXX_COMPILER:.*clang++-16$$' build/fuzz/CMakeCache.txt || rm -rf build/fuzz/CMakeCache.txt build/fuzz/CMakeFiles
	CXX=clang++-16 cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAGENT_TESTS=OFF -DPAGENT_FUZZ=ON >/dev/null
	cmake --build build/fuzz -j $(JOBS) --target fuzzers
	@if [ "$(FUZZ_SECONDS)" != 0 ]; then ./fuzz/run build/fuzz $(FUZZ_SECONDS); fi

clean:
	rm -rf build
