# The README's commands. Every target installs what it needs first.
BUILD ?= build
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 75
JOBS ?= $(shell nproc)
# DEBUG_INFO=off builds without debug information: about half the compile time
# (the CI run uses it; a build you debug keeps it on).
DEBUG_INFO ?= on
# Line tables only keep the sanitizers' reports readable at a fraction of the
# cost. Without debug information (CI's short run) the fuzz tree is built
# unoptimised: it compiles in 40 % of the time of -O1 and the sanitizers check
# the same; a long run (`make fuzz` with debug information) gets -O2. The short
# run's undefined-behaviour checks trap where they fail rather than call their
# reporter (a tenth less to compile; the fuzzer's stack names the line, not the
# kind); the dynamic-type check has no trap and keeps its reporter.
FUZZ_SHORT_FLAGS = -O0 -gline-tables-only -DNDEBUG -fsanitize-trap=undefined -fno-sanitize-trap=vptr
FUZZ_DEBUG_FLAGS = $(if $(filter off,$(DEBUG_INFO)),-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(FUZZ_SHORT_FLAGS)",-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g -DNDEBUG")
# A build without debug information is a whole-tree build (CI's): it compiles
# files in batches, so the headers every file includes are parsed once a batch.
UNITY ?= $(if $(filter off,$(DEBUG_INFO)),ON,OFF)
# The benchmarks are built for `make bench` (and `make build`), not for `make test`.
BENCH ?= ON
# A compiler warning fails the build; WERROR=OFF keeps warnings warnings.
WERROR ?= ON
NO_DEBUG_FLAGS = $(if $(filter off,$(DEBUG_INFO)),-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG",-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g -DNDEBUG")

.PHONY: deps configure build run serve install package test bench fuzz fuzz-build fuzz-run clean

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_BENCH=$(BENCH) -DMORVANE_WERROR=$(WERROR) -DCMAKE_UNITY_BUILD=$(UNITY) $(NO_DEBUG_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "There is no display here: run 'make serve' and open the address it prints in a browser."; exit 1; fi
	@$(BUILD)/morvane

serve: build
	@$(BUILD)/morvane --serve

# The installed layout of the package, under DESTDIR (the machine when empty):
# PREFIX/bin/morvane, the desktop entry, icons, AppStream data, manual page.
PREFIX ?= /usr
install: build
	@DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX) --strip

# The Debian package of the built tree: $(BUILD)/morvane_<version>_<arch>.deb.
package: build
	@cpack --config $(BUILD)/CPackConfig.cmake -G DEB -B $(CURDIR)/$(BUILD)

# The fuzzers' build takes what processor time the tests leave. Most of the
# C++ cases wait (for logins, bounds, peers) rather than compute, so a machine
# of few cores runs twice as many at once as it has cores (on two cores the
# phase took 552 s at four at once against 841 s at two, every case passing);
# a machine of four or more runs one per core.
TEST_JOBS ?= $(shell n=$(JOBS); if [ $$n -lt 4 ]; then echo $$((2 * n)); else echo $$n; fi)

# Vitest runs first, on its own: its workers' start has a time limit that a
# machine busy with CTest missed. The browser's suites (Playwright, the
# window) then run beside CTest, into a log printed after it: both wait on
# peers more than they compute, so side by side they take little more than
# the longer one.
test: BENCH = OFF
test: build
	@setsid nice -n 10 $(MAKE) --no-print-directory fuzz-build JOBS=$(JOBS) DEBUG_INFO=$(DEBUG_INFO) \
	  > $(BUILD)/fuzz-build.log 2>&1 & fuzz=$$!; \
	trap 'kill -- -$$fuzz 2>/dev/null' EXIT; \
	(cd web && npm test --silent) || exit 1; \
	setsid bash -c 'node tests/e2e/run.mjs $(BUILD)/morvane && bash tests/window/smoke.sh $(BUILD)/morvane' \
	  > $(BUILD)/interface-tests.log 2>&1 & ui=$$!; \
	trap 'kill -- -$$fuzz -$$ui 2>/dev/null' EXIT; \
	(cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)); core=$$?; \
	wait $$ui; ui_rc=$$?; echo "== the browser's tests"; cat $(BUILD)/interface-tests.log; \
	[ $$core -eq 0 ] && [ $$ui_rc -eq 0 ] && \
	{ wait $$fuzz || { tail -n 40 $(BUILD)/fuzz-build.log; echo "the fuzzers did not build"; exit 1; }; } && \
	$(MAKE) --no-print-directory fuzz-run FUZZ_SECONDS=$(FUZZ_SECONDS)

bench: BENCH = ON
bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

# The targets share FUZZ_SECONDS between them (each gets its part, at least
# FUZZ_MIN_SECONDS), so adding one does not lengthen the stage by itself.
FUZZ_MIN_SECONDS ?= 4
FUZZ_TARGETS = json_reader_fuzz:seeds store_fuzz:seeds-store command_fuzz:seeds-command \
  cloudflare_reply_fuzz:seeds/cloudflare bundle_fuzz:bundle-seeds \
  metrics_fuzz:seeds-metrics rfb_fuzz:seeds-rfb team_host_fuzz:seeds-team-host \
  team_member_fuzz:seeds-team-member support_frames_fuzz:seeds-support sftp_listing_fuzz:seeds-sftp \
  batch_envelope_fuzz:seeds-batch \
  pve_fuzz:seeds-pve docker_fuzz:seeds-docker package_fuzz:seeds-package rdap_reply_fuzz:seeds-rdap
FUZZ_EACH = $(shell n=$(words $(FUZZ_TARGETS)); e=$$(( $(FUZZ_SECONDS) / n )); [ $$e -lt $(FUZZ_MIN_SECONDS) ] && e=$(FUZZ_MIN_SECONDS); echo $$e)

fuzz: fuzz-build
	@$(MAKE) --no-print-directory fuzz-run

# The fuzzers' build is clang's, whose warnings nobody holds to zero yet: they
# stay warnings there.
fuzz-build: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DMORVANE_FUZZ=ON -DMORVANE_WEB=OFF -DMORVANE_WERROR=OFF \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=$(UNITY) $(FUZZ_DEBUG_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target sanitizer_probe $(foreach t,$(FUZZ_TARGETS),$(firstword $(subst :, ,$(t))))

# The fuzzers run as many at once as there are cores, each for its share,
# once the probe has shown that a finding of undefined behaviour stops one.
FUZZ_NAMES = $(foreach t,$(FUZZ_TARGETS),$(firstword $(subst :, ,$(t))))
fuzz-run:
	@printf x > $(FUZZ_BUILD)/probe-input; \
	  if $(FUZZ_BUILD)/fuzz/sanitizer_probe $(FUZZ_BUILD)/probe-input > $(FUZZ_BUILD)/sanitizer_probe.log 2>&1; then \
	    cat $(FUZZ_BUILD)/sanitizer_probe.log; echo "a finding of undefined behaviour did not stop the fuzzer"; exit 1; fi
	@$(MAKE) --no-print-directory -j $(JOBS) --output-sync=target $(addprefix fuzz-run-,$(FUZZ_NAMES))

fuzz-run-%:
	@name=$*; seeds=$(word 2,$(subst :, ,$(filter $*:%,$(FUZZ_TARGETS)))); \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$name; echo "== $$name ($(FUZZ_EACH) s)"; \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/fuzz/lsan.supp $(FUZZ_BUILD)/fuzz/$$name -max_total_time=$(FUZZ_EACH) -max_len=4096 -timeout=30 \
	    -print_final_stats=1 $(FUZZ_BUILD)/corpus/$$name fuzz/$$seeds > $(FUZZ_BUILD)/$$name.log 2>&1; \
	  rc=$$?; tail -n 12 $(FUZZ_BUILD)/$$name.log; exit $$rc

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
