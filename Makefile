# make        installs the Debian packages the build needs, builds velmora into
#             .venv (a virtual environment made from Debian's python3, so that
#             Debian's pytest and NumPy are visible) and runs a demonstration
#             that ends by writing the built-in scene to scene.png
# make test   runs the test suite against that installed build
# make bench  times convert beside its peers and prints the ratios

# Debian's Boost.Python is built for Debian's interpreter, whichever python3
# comes first on PATH.
PYTHON := /usr/bin/python3
VENV := .venv
VENV_PYTHON := $(VENV)/bin/python
DEBIAN_PACKAGES := g++ make python3-dev python3-venv python3-pip \
	python3-setuptools python3-wheel libboost-python-dev \
	python3-pytest python3-hypothesis python3-numpy python3-pil
SUDO := $(if $(filter 0,$(shell id -u)),,sudo)
SOURCES := pyproject.toml setup.py $(wildcard module/* python/*)

.PHONY: all demo system-packages test bench clean

all: demo

system-packages:
	@if status=$$(dpkg-query -W -f='$${db:Status-Abbrev}\n' $(DEBIAN_PACKAGES) 2>/dev/null) \
		&& ! printf '%s\n' "$$status" | grep -qv '^ii'; then \
		echo "Debian packages: all installed"; \
	else \
		$(SUDO) apt-get update \
		&& DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $(DEBIAN_PACKAGES); \
	fi

$(VENV_PYTHON): | system-packages
	$(PYTHON) -m venv --system-site-packages $(VENV)

$(VENV)/installed: $(SOURCES) | $(VENV_PYTHON)
	$(VENV_PYTHON) -m pip install --no-build-isolation --no-deps --no-index .
	touch $@

demo: $(VENV)/installed
	$(VENV_PYTHON) -c 'import velmora; print(velmora.convert([-1.0, 0.0, 0.5, 1.0], 1.0, 100.0))'
	$(VENV)/bin/velmora-png scene.png

test: $(VENV)/installed
	$(VENV_PYTHON) -m pytest

bench: $(VENV)/installed
	$(VENV_PYTHON) bench/bench_convert.py --scaling

clean:
	rm -rf $(VENV) build *.egg-info scene.png
