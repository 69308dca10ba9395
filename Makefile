# Every target does its own set-up on a fresh Debian 12 machine as root.
SHELL := /bin/bash

# What building and running qor need: make build and make serve install these only.
BUILD_PACKAGES := \
	g++ lld cmake ninja-build ccache pkg-config make \
	libfmt-dev libhowardhinnant-date-dev tzdata \
	libsqlite3-dev \
	nlohmann-json3-dev libtomlplusplus-dev \
	libre2-dev libicu-dev icu-devtools \
	libcurl4-openssl-dev libssl-dev \
	libarchive-dev libturbojpeg0-dev libpng-dev libdeflate-dev libstb-dev \
	libcli11-dev libsecret-1-0 libglib2.0-0 nodejs \
	tesseract-ocr tesseract-ocr-eng git

# What the tests and benchmarks add: their libraries, the real peers they run
# against (browsers, ClickHouse, a private bus and keyring) and their tools.
TEST_PACKAGES := \
	libgtest-dev libgmock-dev googletest libbenchmark-dev sqlite3 \
	libsdbus-c++-dev libsystemd-dev \
	libsecret-1-dev libglib2.0-dev libsecret-tools gnome-keyring \
	dbus dbus-daemon dbus-bin libglib2.0-bin libglib2.0-dev-bin util-linux \
	python3 python3-dbus python3-cryptography libxml2-utils \
	curl wrk chromium firefox-esr fonts-noto-cjk valgrind \
	clickhouse-server clickhouse-client

JOBS ?= $(shell nproc)
BUILD_TEST := build/test
BUILD_REL := build/release
BUILD_BENCH := build/bench

export CCACHE_DIR ?= $(HOME)/.cache/ccache
# Paths inside the tree hash relative to it, so a fresh clone elsewhere reuses the cache.
export CCACHE_BASEDIR ?= $(CURDIR)
# The test build carries debug information, for which ccache would otherwise
# hash the build folder too and miss in every fresh clone.
export CCACHE_NOHASHDIR ?= 1

# Libraries every command pays to load at start-up; anything else must be loaded on first use.
START_UP_LIBS := libc libm ld-linux-x86-64
define check_needed
	@extra=$$(readelf -d $(1) | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' \
		| grep -vE '^($(subst $(space),|,$(START_UP_LIBS)))\.so' || true); \
	if [ -n "$$extra" ]; then echo "$(1) links at start-up:" $$extra; exit 1; fi
endef
space := $(subst ,, )

.PHONY: deps test-deps apt-deps apt-test-deps web-build test build bench serve clean

# Plain `make` builds the program.
.DEFAULT_GOAL := build

# The MCP SDK's client used by one test, installed from its lock file.
MCP_SDK := core/cmd/qor/mcp_sdk
MCP_SDK_STAMP := $(MCP_SDK)/node_modules/.installed

# The web UI's packages, from its lock file.
WEB_STAMP := web/node_modules/.installed

# valijson is header-only, yet Debian's package depends on every JSON library
# it can adapt to (Qt, Poco, yaml-cpp ...: some 400 MB with what they pull
# in). Its headers alone are taken from the package, unpacked into the build
# tree; apt checks the download against the archive's signed index.
VALIJSON_DIR := build/deps/valijson
VALIJSON_HEADER := $(VALIJSON_DIR)/usr/include/valijson/validator.hpp

deps: apt-deps $(WEB_STAMP) $(VALIJSON_HEADER)
test-deps: deps apt-test-deps $(MCP_SDK_STAMP)

# Each npm folder installs from its own lock file, again whenever that changes, and
# only for a node that its package.json's engines admit: npm itself only warns, and
# the build then fails deep inside a package.
%/node_modules/.installed: %/package.json %/package-lock.json | apt-deps
	@command -v npm >/dev/null || { export DEBIAN_FRONTEND=noninteractive; \
		apt-get update -qq && apt-get install -y -qq --no-install-recommends npm; }
	@need=$$(node -p 'require("./$*/package.json").engines.node') && found=$$(node --version) || exit 1; \
	case $$need in ">="*) ;; *) echo "$*/package.json: engines.node must read >=VERSION, not $$need"; exit 1;; esac; \
	printf '%s\n' "$${need#>=}" "$${found#v}" | sort -V -C || \
		{ echo "qor's $*/ needs Node $$need (found $$found at $$(command -v node))"; exit 1; }
	cd $* && npm ci --no-audit --no-fund
	@touch $@

# The UI is built into web/dist, which the qor binary embeds; again only when
# something it is built from changed (its sources, packages, settings or the
# catalogues it bundles).
WEB_INPUTS := $(shell find web/src web/public -type f 2>/dev/null) \
	$(wildcard web/index.html web/vite.config.ts web/tsconfig.json core/internal/i18n/locales/*.json)
web/dist/index.html: $(WEB_INPUTS) $(WEB_STAMP)
	cd web && npm run build
	@touch $@

web-build: deps web/dist/index.html

$(VALIJSON_HEADER): | apt-deps
	@rm -rf $(VALIJSON_DIR) && mkdir -p $(VALIJSON_DIR)
	@cd $(VALIJSON_DIR) && { apt-get download -qq libvalijson-dev 2>/dev/null || \
		{ apt-get update -qq && apt-get download -qq libvalijson-dev; }; }
	dpkg-deb -x $(VALIJSON_DIR)/libvalijson-dev_*.deb $(VALIJSON_DIR)
	@test -f $@ || { echo "libvalijson-dev holds no $(@:$(VALIJSON_DIR)%=%)"; exit 1; }
	@touch $@

# Installs those of the listed packages that are missing.
define apt_install
	@missing=$$(dpkg-query -W -f='$${Package} $${db:Status-Abbrev}\n' $(1) 2>/dev/null \
		| awk '$$2 == "ii" {print $$1}' | sort -u | comm -13 - <(printf '%s\n' $(1) | sort -u)); \
	if [ -n "$$missing" ]; then \
		echo "installing:" $$missing; \
		export DEBIAN_FRONTEND=noninteractive; \
		apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing; \
	fi
endef

apt-deps:
	$(call apt_install,$(BUILD_PACKAGES))

apt-test-deps: apt-deps
	$(call apt_install,$(TEST_PACKAGES))

$(BUILD_TEST)/build.ninja: | test-deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQOR_SANITIZE=ON

# `make test PKG=store` builds and runs one package's tests only (its shards
# included); without PKG, everything, as CI runs it.
test: test-deps web-build $(BUILD_TEST)/build.ninja
ifeq ($(PKG),)
	cmake --build $(BUILD_TEST) -j $(JOBS)
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS) --timeout 600
else
	cmake --build $(BUILD_TEST) -j $(JOBS) --target qor_$(PKG)_test
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS) --timeout 600 -R '^$(PKG)(_[0-9]+)?$$' --no-tests=error
endif

# The program alone: no tests, so none of their libraries is needed.
build: deps web-build
	@grep -qs '^QOR_TESTS:BOOL=OFF' $(BUILD_REL)/CMakeCache.txt || \
		cmake -S . -B $(BUILD_REL) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_TESTS=OFF
	cmake --build $(BUILD_REL) -j $(JOBS) --target qor
	@# A running qor keeps build/qor busy: copy beside it, then rename over it.
	$(call check_needed,$(BUILD_REL)/core/cmd/qor/qor)
	@mkdir -p build && cp $(BUILD_REL)/core/cmd/qor/qor build/.qor.tmp && mv -f build/.qor.tmp build/qor

# The benchmarks are a Release build of their own, with the test stand-ins
# they run against; the UI bench measures the built web UI.
bench: test-deps web-build
	@[ -f $(BUILD_BENCH)/build.ninja ] || cmake -S . -B $(BUILD_BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_BENCH) -j $(JOBS) --target qor_benchmarks qor
	$(call check_needed,$(BUILD_BENCH)/core/cmd/qor/qor)
	@size=$$(stat -c %s $(BUILD_BENCH)/core/cmd/qor/qor); \
		echo "release binary: $$size bytes ($$((size / 1048576)) MiB), limit 20 MiB"
	@for b in $(BUILD_BENCH)/core/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

serve: build
	./build/qor serve

clean:
	rm -rf build
