# The README's commands. Every target installs what it needs first.
BUILD ?= build
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30
JOBS ?= $(shell nproc)

.PHONY: deps configure build run serve test bench fuzz clean

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "There is no display here: run 'make serve' and open the address it prints in a browser."; exit 1; fi
	@$(BUILD)/morvane

serve: build
	@$(BUILD)/morvane --serve

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@cd web && npm test --silent
	@node tests/e2e/run.mjs $(BUILD)/morvane
	@bash tests/window/smoke.sh $(BUILD)/morvane
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_SECONDS)

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DMORVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@mkdir -p $(FUZZ_BUILD)/corpus
	@$(FUZZ_BUILD)/fuzz/json_reader_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  -print_final_stats=1 $(FUZZ_BUILD)/corpus fuzz/seeds 2>&1 | tail -n 12
	@mkdir -p $(FUZZ_BUILD)/corpus-cloudflare
	@$(FUZZ_BUILD)/fuzz/cloudflare_reply_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  -print_final_stats=1 $(FUZZ_BUILD)/corpus-cloudflare fuzz/seeds/cloudflare 2>&1 | tail -n 12
	@mkdir -p $(FUZZ_BUILD)/bundle-corpus
	@$(FUZZ_BUILD)/fuzz/bundle_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=8192 \
	  -print_final_stats=1 $(FUZZ_BUILD)/bundle-corpus fuzz/bundle-seeds 2>&1 | tail -n 12

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
