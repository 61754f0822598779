#!/usr/bin/env bash
# Installs what a fresh machine lacks, and nothing twice: Debian packages for the
# native build, and a virtual environment with the PyPI packages of the Python
# side. Nothing is ever installed into the interpreter itself (Debian and Ubuntu
# refuse that for theirs anyway), so a stock python3 will do.
#
#   scripts/setup.sh [--test] [--bench] [--help]
#
# The environment is $VENV (default build/venv), made from $PYTHON (default
# python3). Without options it gets what building and the demo need; --test
# adds the test tools (GoogleTest and GoogleMock, clang and its compiler-rt for
# the fuzz targets, patchelf, pytest and mypy) and --bench the benchmarks' peers.
set -euo pipefail
cd "$(dirname "$0")/.."

py=${PYTHON:-python3}
venv=${VENV:-build/venv}

usage() {
  cat <<EOF
usage: scripts/setup.sh [--test] [--bench] [--help]
Installs what this machine lacks to build vinlo and run its demo: Debian
packages (through sudo unless root) and PyPI packages in the virtual
environment \$VENV ($venv), made from \$PYTHON ($py).
  --test   also the test tools: GoogleTest, clang and its fuzzing runtime, patchelf, pytest, mypy
  --bench  also the benchmarks' peers (pyarrow)
  --help   print this and exit
EOF
}

debs=(cmake ninja-build pkg-config g++ libxxhash-dev libzstd-dev liblz4-dev robin-map-dev)
# The packages build with scikit-build-core, without build isolation; the demo needs numpy.
pymods=(scikit_build_core numpy)
for arg in "$@"; do
  case $arg in
    # The C++ tests, the fuzz targets (clang's libFuzzer and sanitizer
    # runtimes) and the Python tests (mypy for the stub check of the modules).
    --test)
      debs+=(libgtest-dev libgmock-dev clang libclang-rt-14-dev patchelf)
      pymods+=(pytest mypy) ;;
    # pyarrow serves the benchmarks only (`make bench`, `make bench-kernels`).
    --bench) pymods+=(pyarrow) ;;
    -h | --help) usage; exit 0 ;;
    *) echo "setup: unknown option $arg" >&2; usage >&2; exit 2 ;;
  esac
done
# Debian's interpreter keeps venv support and its C headers in packages of their own.
if ! command -v "$py" >/dev/null 2>&1; then
  debs+=(python3 python3-venv python3-dev)
elif [ "$("$py" -c 'import sys; print(sys.base_prefix)')" = /usr ]; then
  ver=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  debs+=("python$ver-venv" "python$ver-dev")
fi
# Whether anything was installed or made: when nothing was, one line says so.
acted=0
missing=()
for p in "${debs[@]}"; do
  # cmake may come from pip instead of Debian; any cmake on PATH will do.
  if [ "$p" = cmake ] && command -v cmake >/dev/null 2>&1; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  acted=1
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if ! "$venv/bin/python" -c '' >/dev/null 2>&1; then
  echo "setup: creating the virtual environment $venv from $("$py" --version 2>&1) ($(command -v "$py"))"
  acted=1
  rm -rf "$venv"
  "$py" -m venv "$venv"
fi

pymissing=()
for m in "${pymods[@]}"; do
  "$venv/bin/python" -c "import $m" >/dev/null 2>&1 || pymissing+=("${m//_/-}")
done
if [ ${#pymissing[@]} -gt 0 ]; then
  echo "setup: pip installing ${pymissing[*]} into $venv"
  acted=1
  "$venv/bin/python" -m pip install -q --disable-pip-version-check "${pymissing[@]}"
fi
[ "$acted" = 1 ] || echo "setup: nothing to install"
