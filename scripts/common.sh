# Shared by the entry points in scripts/. Source it; do not run it.
set -euo pipefail
OZ_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OZ_VENV="${OZ_VENV:-$OZ_ROOT/.venv}"
OZ_PY="$OZ_VENV/bin/python"
OZ_JOBS="${OZ_JOBS:-$(nproc)}"
export CMAKE_GENERATOR=Ninja
# A compiler cache, when the machine has one, makes rebuilds and parallel
# work trees cheap; builds do not depend on it.
OZ_LAUNCHER=()
OZ_WHEEL_LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$OZ_ROOT")}"
  export CCACHE_NOHASHDIR=1
  OZ_LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  OZ_WHEEL_LAUNCHER=(-C cmake.define.CMAKE_C_COMPILER_LAUNCHER=ccache -C cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

oz_log() { printf '==> %s\n' "$*" >&2; }

# Build and install the extension module into the virtual environment, with
# the test-only probe extension built beside it in build/wheel (never installed).
oz_install_module() {
  oz_log "building and installing the module into $OZ_VENV"
  "$OZ_PY" -m pip install --quiet --no-build-isolation --no-deps \
    -C build-dir="$OZ_ROOT/build/wheel" \
    -C cmake.define.OZ_PROBES=ON \
    "${OZ_WHEEL_LAUNCHER[@]}" \
    "$OZ_ROOT"
}

# The sanitizer build: clang with ASan and UBSan, the C++ unit tests and the
# libFuzzer targets in one tree (build/asan).
OZ_ASAN_DIR="$OZ_ROOT/build/asan"
oz_build_asan() {
  oz_log "configuring $OZ_ASAN_DIR"
  cmake -S "$OZ_ROOT" -B "$OZ_ASAN_DIR" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" -DCMAKE_C_FLAGS="-O1 -g" \
    -DOZ_TESTS=ON -DOZ_FUZZ=ON -DOZ_SANITIZE=ON -DOZ_MODULE=OFF "${OZ_LAUNCHER[@]}" >/dev/null
  oz_log "building $OZ_ASAN_DIR"
  cmake --build "$OZ_ASAN_DIR" -j "$OZ_JOBS"
}
