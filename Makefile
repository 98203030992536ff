# Sonavel: `make run` builds and starts the player, `make test` runs every test.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=
# The Node.js that scripts/install-deps puts in place when the system's is too old comes
# first (the folder is absent otherwise).
export PATH := $(CURDIR)/.tools/node/node_modules/.bin:$(PATH)

.PHONY: setup configure build run test bench clean install uninstall

setup:
	bash scripts/install-deps
	bash scripts/npm-install

CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
# The configure line the build folder was last configured with.
CONFIGURED_WITH = $(BUILD)/.configured-with

configure:
	@rm -f $(CONFIGURED_WITH)
	$(CONFIGURE)
	@echo '$(CONFIGURE)' > $(CONFIGURED_WITH)

# A build folder is configured once, and again only when the configure line changes
# (other CMAKE_FLAGS). Ninja runs CMake again by itself when a CMakeLists.txt changes
# or a source file comes or goes, so a build with nothing changed does nothing.
build: setup
	@if [ ! -f $(BUILD)/build.ninja ] || [ "$$(cat $(CONFIGURED_WITH) 2>/dev/null)" != '$(CONFIGURE)' ]; then \
	  $(MAKE) --no-print-directory configure; \
	fi
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/sonavel

test: build
	bash scripts/run-tests $(BUILD)

bench: build
	bash scripts/run-bench $(BUILD)

# Installs into $(DESTDIR)$(PREFIX); builds first when there is no build yet.
install:
	@if [ ! -f $(BUILD)/build.ninja ]; then $(MAKE) build; fi
	cmake --build $(BUILD) -j $(JOBS) --target sonavel
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# Removes exactly the files the last install wrote (listed in install_manifest.txt),
# then the folders they leave empty.
uninstall:
	@bash scripts/uninstall "$(BUILD)/install_manifest.txt" "$(DESTDIR)" "$(PREFIX)"

clean:
	rm -rf $(BUILD)
