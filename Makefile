BUILD ?= build
JOBS ?= $(shell nproc)
ASAN_OPTIONS_TEST ?= abort_on_error=1:detect_stack_use_after_return=0

.PHONY: deps build test test-asan fuzz demo bench clean package package-test image image-test

deps:
	@./scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

# Sanitized builds: light optimisation and line tables only, quick to build and enough for reports.
SANITIZED_FLAGS = -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1"

# The whole suite once more, built with AddressSanitizer and UndefinedBehaviorSanitizer.
ASAN_BUILD ?= build-asan
test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug $(SANITIZED_FLAGS) -DQUENLO_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=$(ASAN_OPTIONS_TEST) UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 1800

# Each libFuzzer target for FUZZ_SECONDS (clang build in FUZZ_BUILD).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug $(SANITIZED_FLAGS) -DQUENLO_FUZZ=ON \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all
	@./scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

demo: build
	@./scripts/demo.sh $(BUILD)

bench: build
	@./scripts/bench.sh $(BUILD)

# The Debian package: $(BUILD)/packages/quenlo_<version>_amd64.deb and its -dbgsym .ddeb.
package: build
	@cmake --build $(BUILD) --target package

# The package installed with apt-get into a fresh Debian 12 root and run there (root, network).
package-test: package
	@./scripts/package-test.sh $(BUILD)

# The container image localhost/quenlo (podman) from the package on the same Debian 12 root.
image: package
	@./scripts/image.sh $(BUILD)

# The image run as deploy/job.yaml runs it against a host JVM, compared with a run on the host.
image-test: image
	@./scripts/image-test.sh $(BUILD)

clean:
	rm -rf $(BUILD)
