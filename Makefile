# Set-up and the two main jobs. Everything installs what is missing first, so
# each target works on a fresh Debian 12 or 13 machine, in any order and again.
#
# The interpreter is looked up by scripts/py each time a recipe runs, never when
# make reads this file: on a fresh machine python3 exists only after `deps`.
# scripts/meson is the one meson (the Python environment's) that configures,
# builds and tests every build directory, meson-python's included.

PY := scripts/py
export MESON := $(CURDIR)/scripts/meson
RELEASE_BUILD := build/release
SANITIZE_BUILD := build/sanitize
DEMO_OUTPUT := out/demo.mp4
PIP := $(PY) -m pip install -q --disable-pip-version-check

.PHONY: deps python-deps test-deps install typecheck docs-deps docs demo test sanitize

deps:
	scripts/install-deps.sh

python-deps: deps
	$(PIP) meson-python meson ninja

test-deps: python-deps
	$(PIP) -r tests/requirements.txt

# Builds the release tree and installs the module into the project's Python.
define install_module
	scripts/check-build-dir.sh $(RELEASE_BUILD)
	$(PIP) --no-build-isolation --config-settings=build-dir=$(RELEASE_BUILD) .
endef

install: python-deps
	$(install_module)

# The installed type stub against the built module (the allowlist names what
# stubtest cannot see, each with its reason; entries turn unused when the
# module grows the member, hence --ignore-unused-allowlist), and the examples
# and the command line type-checked strictly against the stub.
typecheck: test-deps install
	$(PIP) mypy
	$(PY) -m mypy.stubtest orvane_video --allowlist tests/stubtest-allowlist.txt --ignore-unused-allowlist
	$(PY) -m mypy --strict --no-incremental examples/ src/cli/

# What the documentation needs and nothing else: the packages to build and run
# the module, Graphviz and MkDocs; no test peers, no browser.
docs-deps:
	scripts/install-deps.sh docs
	$(PIP) meson-python meson ninja mkdocs

# The reference pages in strict mode, with the layouts of three streams drawn
# from their own GStreamer debug graphs.
docs: docs-deps
	$(install_module)
	$(PY) scripts/docs-graphs.py docs/graphs
	$(PY) -m mkdocs build --strict --quiet --site-dir $(CURDIR)/build/site
	@echo "docs: build/site/index.html"

demo: install
	mkdir -p $(dir $(DEMO_OUTPUT))
	DEMO_OUTPUT=$(DEMO_OUTPUT) $(PY) examples/demo.py

test: test-deps install typecheck
	scripts/isolated.sh bash -c '$(MESON) test -C $(RELEASE_BUILD) --print-errorlogs && \
		$(PY) -m pytest -q -p no:cacheprovider tests/python'

sanitize: test-deps
	scripts/check-build-dir.sh $(SANITIZE_BUILD)
	test -d $(SANITIZE_BUILD) || $(MESON) setup $(SANITIZE_BUILD) -Dbuildtype=debug \
		-Db_sanitize=address,undefined -Db_lundef=false
	$(MESON) compile -C $(SANITIZE_BUILD)
	scripts/isolated.sh scripts/sanitized-tests.sh $(SANITIZE_BUILD) "$$($(PY) -c 'import sys; print(sys.executable)')"
