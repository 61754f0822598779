#!/usr/bin/env bash
# Builds a wheel of the packages for each given interpreter (default: the
# pyenv 3.11, 3.12 and 3.13 versions), installs it into a fresh virtual
# environment of that interpreter and runs the Python tests against it.
# Needs PyPI for scikit-build-core, numpy and pytest in those environments.
#
#   scripts/python_wheels.sh [PYTHON...]
set -euo pipefail
cd "$(dirname "$0")/.."

pythons=("$@")
if [ ${#pythons[@]} -eq 0 ]; then
  for v in 3.11 3.12 3.13; do
    p=$(ls -d "$HOME"/.pyenv/versions/$v.*/bin/python 2>/dev/null | sort -V | tail -1 || true)
    [ -n "$p" ] && pythons+=("$p")
  done
fi
[ ${#pythons[@]} -gt 0 ] || { echo "no interpreters found" >&2; exit 1; }

out=build/wheels
mkdir -p "$out/dist"
for py in "${pythons[@]}"; do
  tag=$("$py" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
  env="$out/venv-$tag"
  echo "== Python $tag ($py)"
  rm -rf "$env"
  "$py" -m venv "$env"
  "$env/bin/python" -m pip install -q --upgrade pip
  "$env/bin/python" -m pip install -q scikit-build-core numpy pytest
  rm -f "$out"/dist/*-cp${tag/./}-*.whl
  CMAKE_BUILD_PARALLEL_LEVEL=${JOBS:-4} \
    "$env/bin/python" -m pip wheel -q --no-build-isolation --no-deps -w "$out/dist" .
  wheel=$(ls "$out"/dist/*-cp${tag/./}-*.whl)
  "$env/bin/python" -m pip install -q --force-reinstall --no-deps "$wheel"
  "$env/bin/python" -P -m pytest -q tests/python
done
