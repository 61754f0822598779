#!/usr/bin/env bash
# Installs what a fresh machine lacks, and nothing twice: Debian packages for the
# native build, PyPI packages for the Python side.
set -euo pipefail

debs=(cmake ninja-build pkg-config g++ clang libclang-rt-14-dev
      libxxhash-dev libzstd-dev liblz4-dev robin-map-dev
      libgtest-dev libgmock-dev libbenchmark-dev)
missing=()
for p in "${debs[@]}"; do
  # cmake may come from pip instead of Debian; any cmake on PATH will do.
  if [ "$p" = cmake ] && command -v cmake >/dev/null 2>&1; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

py=${PYTHON:-python3}
# The Python packages build with scikit-build-core, without build isolation.
pymods=(pytest numpy scikit_build_core)
# pyarrow serves the benchmarks only (`make bench`, `make bench-kernels`).
[ "${1:-}" = --bench ] && pymods+=(pyarrow)
pymissing=()
for m in "${pymods[@]}"; do
  "$py" -c "import $m" >/dev/null 2>&1 || pymissing+=("${m//_/-}")
done
if [ ${#pymissing[@]} -gt 0 ]; then
  echo "setup: pip installing ${pymissing[*]}"
  "$py" -m pip install -q "${pymissing[@]}"
fi
