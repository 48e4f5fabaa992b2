# make        installs the Debian packages the build, the documented options
#             and the tests need, builds velmora into .venv (a virtual
#             environment made from Debian's python3, so that Debian's pytest
#             and NumPy are visible) and runs a demonstration that ends by
#             writing the built-in scene to scene.png
# make test   runs the test suite against that installed build; with
#             PYTHON=/usr/bin/python3.15, another interpreter of the release,
#             the same in .venv-python3.15
# make bench  times convert beside its peers, and velmora-png beside the
#             script it replaces, and prints the ratios
# make check  the reliability checks CI runs besides the tests: the suite
#             under ASan and UBSan, valgrind's memcheck, clang-tidy, cppcheck,
#             mypy, the mutation driver's check of its entries and markers,
#             the formatters, the compiled variants and the portable build
# make format rewrites the C++ and the Python in the tree's style (make check
#             verifies it)
# make fuzz   the differential and hostile-program fuzzers with a large budget
# make mutants plants single-line faults in module/ and velmora_png one at a
#             time and prints those the suite misses, and the score;
#             BUDGET=N samples N of them (SEED=S), CHANGED=BASE mutates only
#             the files changed since BASE, JOBS=N sets the workers (4)
# make matrix builds and tests velmora on every CPython from 3.8 to 3.15:
#             pyenv's 3.8 to 3.13 here, Debian's 3.14 and 3.15 in a Debian
#             unstable root with its own Boost.Python, NumPy and pytest
#             (needs root and a Debian mirror)
# make wheels self-contained wheels in dist/ for every CPython from 3.8 to
#             3.15, built on Debian 11 and each tested from its install:
#             pyenv's 3.8 to 3.13 here, Debian unstable's 3.14 and 3.15 in
#             its root; and an aarch64 one for Debian 11's python3.9 (needs
#             root and a Debian mirror); make wheel, the 3.11 one
# make fresh-roots  runs the README's two commands in a fresh clone on fresh
#             minimal Debian 12, 13 and unstable roots, side by side, and the
#             suite on unstable's python3.15 too (needs root and a Debian
#             mirror)
# make wheels-check  installs them on minimal Debian 11 and 12 roots without
#             Boost or a compiler, the aarch64 one on an arm64 Debian 11 root
#             under qemu-user, and runs the suite there
# make sdist  the sdist in dist/, with Boost.Python's source in it
# make sdist-check  builds a fresh sdist in an empty folder with Debian's
#             Boost.Python and with the one it carries, here (Boost 1.74) and
#             in the Debian unstable root (Boost 1.92), and tests each install

# Debian's Boost.Python is built for Debian's interpreter, whichever python3
# comes first on PATH. PYTHON=/usr/bin/python3.15 builds and tests with
# another of the release's interpreters, in a virtual environment of its own.
PYTHON := /usr/bin/python3
INTERPRETER := $(notdir $(PYTHON))
VENV := .venv$(if $(filter python3,$(INTERPRETER)),,-$(INTERPRETER))
VENV_PYTHON := $(VENV)/bin/python
# What building, the demonstration, the documented options (--colour-map,
# --dask, the progress bar) and the tests need.
DEBIAN_PACKAGES := g++ make $(INTERPRETER)-dev $(INTERPRETER)-venv python3-pip \
	python3-setuptools python3-wheel libboost-python-dev \
	python3-pytest python3-pytest-xdist python3-hypothesis python3-numpy \
	python3-pil python3-tqdm python3-matplotlib python3-distributed \
	python3-mypy
# The older interpreters of `make matrix` run pytest with exceptiongroup and
# tomli, which releases whose own Python has them built in no longer carry;
# OpenImageIO reads and writes OpenEXR pictures (--output-format exr), which
# the command does without, saying what to install, where a release lacks it.
WHERE_AVAILABLE_PACKAGES := python3-exceptiongroup python3-tomli python3-openimageio
# What `make check` needs besides (about 260 MB), and what the tests of the
# engines' recipes in docs/engines.md run with, which they skip without
# (several hundred MB more, Mesa's LLVM among them): each recipe renders
# without a display, through OSMesa, EGL or Xvfb. Mesa 25.1 dropped OSMesa,
# which newer releases no longer carry.
CHECK_PACKAGES := valgrind clang-tidy cppcheck clang-format black isort flake8 \
	python3-open3d python3-vtk9 python3-opengl libegl1 libegl-mesa0 \
	python3-moderngl xvfb
CHECK_OPTIONAL_PACKAGES := libosmesa6
# Boost.Python 1.92's source, for the matrix, the wheels and the sdist: an
# unpacked copy or the release tarball, by default the copy beside the
# project. It compiles against Boost 1.74's headers (Debian 11 and 12) to
# 1.92's (Debian unstable).
export VELMORA_BOOST_PYTHON_SOURCE ?= $(abspath ../shared/vendor/boost-python-1.92.0.tar.gz)
# What the wheels' build and test roots are made with.
WHEEL_PACKAGES := debootstrap qemu-user-static
# make wheel's interpreter.
WHEEL_VERSION := 3.11
SUDO := $(if $(filter 0,$(shell id -u)),,sudo)
# What a build reads: setup.py compiles every module/*.cpp, so that the folder
# is the one list of sources for both.
SOURCES := pyproject.toml setup.py $(wildcard module/*.* module/levels/* python/*/*)
# Offline, with Debian's setuptools, NumPy and Pillow.
PIP_INSTALL := -m pip install --no-build-isolation --no-deps --no-index .
SANITIZE_VENV := .venv-sanitize
PORTABLE_VENV := .venv-portable
SANITIZE_FLAGS := -fsanitize=address,undefined,float-cast-overflow \
	-fno-sanitize-recover=all -fno-omit-frame-pointer -g -UNDEBUG

.PHONY: all demo system-packages check-packages wheel-packages test bench check sanitize memcheck lint \
	format variants fuzz mutants matrix wheel wheels wheels-check fresh-roots sdist sdist-check clean

all: demo

# Installs the packages PACKAGES names, and those of OPTIONAL that the
# release has, unless all of them are installed already. A package that
# others still name but the release no longer carries is shown without a
# Package field.
define install-packages
	@available() { apt-cache show --no-all-versions "$$1" 2>/dev/null | grep -q '^Package:'; }; \
	installed() { dpkg-query -W -f='$${db:Status-Abbrev}' "$$1" 2>/dev/null | grep -q '^ii'; }; \
	missing=; \
	for package in $(PACKAGES); do installed $$package || missing="$$missing $$package"; done; \
	for package in $(OPTIONAL); do \
		installed $$package || ! available $$package || missing="$$missing $$package"; \
	done; \
	if [ -z "$$missing" ]; then \
		echo "Debian packages: all installed"; \
	else \
		$(SUDO) apt-get update || exit 1; \
		wanted="$(PACKAGES)"; \
		for package in $(OPTIONAL); do \
			if available $$package; then wanted="$$wanted $$package"; fi; \
		done; \
		DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $$wanted; \
	fi
endef

system-packages: PACKAGES = $(DEBIAN_PACKAGES)
system-packages: OPTIONAL = $(WHERE_AVAILABLE_PACKAGES)
system-packages:
	$(install-packages)

check-packages: PACKAGES = $(CHECK_PACKAGES)
check-packages: OPTIONAL = $(CHECK_OPTIONAL_PACKAGES)
check-packages: | system-packages
	$(install-packages)

wheel-packages: PACKAGES = $(WHEEL_PACKAGES)
wheel-packages: | system-packages
	$(install-packages)

$(VENV_PYTHON): | system-packages
	$(PYTHON) -m venv --system-site-packages $(VENV)

# setuptools reuses object files in build/ whatever flags made them, so
# each build starts without it; the egg-info it writes beside the sources
# goes too.
BUILD_LEFTOVERS := build python/*.egg-info

$(VENV)/installed: $(SOURCES) | $(VENV_PYTHON)
	rm -rf $(BUILD_LEFTOVERS)
	$(VENV_PYTHON) $(PIP_INSTALL)
	rm -rf $(BUILD_LEFTOVERS)
	touch $@

$(SANITIZE_VENV)/installed: $(SOURCES) | check-packages
	rm -rf $(SANITIZE_VENV) $(BUILD_LEFTOVERS)
	$(PYTHON) -m venv --system-site-packages $(SANITIZE_VENV)
	CFLAGS="$(SANITIZE_FLAGS)" LDFLAGS="-fsanitize=address,undefined" \
		$(SANITIZE_VENV)/bin/python $(PIP_INSTALL)
	rm -rf $(BUILD_LEFTOVERS)
	touch $@

demo: $(VENV)/installed
	$(VENV_PYTHON) -c 'import velmora; print(velmora.convert([-1.0, 0.0, 0.5, 1.0], 1.0, 100.0))'
	$(VENV)/bin/velmora-png --scene $(CURDIR)/scene.png

test: $(VENV)/installed
	$(VENV_PYTHON) -m pytest -n $$(nproc)

check: sanitize memcheck lint variants

# What the compiler made of the code written for speed, and the build of
# every other platform, so that it cannot rot where CI runs on x86-64. The
# build here has its AVX2 level loop and its list prefetches (the compiler
# once dropped them silently); the portable build has no AVX2 variant and
# gives the same levels, which the suite has checked for the AVX2 one.
EXTENSION = $(firstword $(wildcard $(1)/lib/python3*/site-packages/velmora*.so))
variants: $(VENV)/installed $(PORTABLE_VENV)/installed
	@objdump -d $(call EXTENSION,$(VENV)) | grep -q 'vdivpd.*ymm' \
		|| { echo "variants: no AVX2 level loop in the build"; exit 1; }
	@objdump -d $(call EXTENSION,$(VENV)) | grep -q 'prefetch' \
		|| { echo "variants: no prefetch in the build"; exit 1; }
	@! objdump -d $(call EXTENSION,$(PORTABLE_VENV)) | grep -q 'ymm' \
		|| { echo "variants: the portable build has AVX2 code"; exit 1; }
	$(PORTABLE_VENV)/bin/python -m pytest -q -p no:cacheprovider tests/test_convert.py tests/test_differential.py

$(PORTABLE_VENV)/installed: $(SOURCES) | system-packages
	rm -rf $(PORTABLE_VENV) $(BUILD_LEFTOVERS)
	$(PYTHON) -m venv --system-site-packages $(PORTABLE_VENV)
	CPPFLAGS=-DVELMORA_PORTABLE $(PORTABLE_VENV)/bin/python $(PIP_INSTALL)
	rm -rf $(BUILD_LEFTOVERS)
	touch $@

sanitize: $(SANITIZE_VENV)/installed
	tools/sanitize.sh $(SANITIZE_VENV)

memcheck: $(VENV)/installed | check-packages
	$(VENV_PYTHON) tools/memcheck.py

lint: | check-packages
	tools/lint.sh $(PYTHON)
	tools/format.sh --check

format: | check-packages
	tools/format.sh

fuzz: $(VENV)/installed
	$(VENV_PYTHON) tools/fuzz.py

BUDGET := 0
SEED := 1
JOBS := 4
CHANGED :=
mutants: | system-packages
	$(PYTHON) tools/mutants.py -j $(JOBS) --budget $(BUDGET) --seed $(SEED) \
		$(if $(CHANGED),--changed $(CHANGED))

# pytest runs on the older interpreters with Debian's exceptiongroup and tomli;
# the unstable root takes debootstrap.
matrix: | wheel-packages
	$(PYTHON) tools/matrix.py

wheels: | wheel-packages
	$(PYTHON) tools/wheels.py

wheel: | wheel-packages
	$(PYTHON) tools/wheels.py --versions $(WHEEL_VERSION)

# The releases a new user starts on, and what runs there after the README's
# two commands.
FRESH_ROOTS := bookworm trixie sid
AFTER_START_sid := 'make test PYTHON=/usr/bin/python3.15'
fresh-roots: $(addprefix fresh-root-,$(FRESH_ROOTS))

fresh-root-%: | wheel-packages
	tools/fresh_root.sh $* $(AFTER_START_$*)

# The roots need root and a Debian mirror.
wheels-check: | wheel-packages
	$(PYTHON) tools/wheels_check.py

sdist: | system-packages
	rm -rf $(BUILD_LEFTOVERS)
	$(PYTHON) setup.py -q sdist
	rm -rf $(BUILD_LEFTOVERS)

# The unstable root takes debootstrap.
sdist-check: | wheel-packages
	$(PYTHON) tools/sdist_check.py

# Both benches run; either one's missed goal fails the target.
bench: $(VENV)/installed
	status=0; \
	$(VENV_PYTHON) bench/bench_convert.py --scaling || status=1; \
	$(VENV_PYTHON) bench/bench_png.py || status=1; \
	exit $$status

clean:
	rm -rf .venv .venv-python3* $(SANITIZE_VENV) $(PORTABLE_VENV) .matrix .wheels .roots build dist python/*.egg-info scene.png
