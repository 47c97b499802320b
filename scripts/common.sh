# Shared by the entry points in scripts/. Source it; do not run it.
set -euo pipefail
OZ_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OZ_VENV="${OZ_VENV:-$OZ_ROOT/.venv}"
OZ_PY="$OZ_VENV/bin/python"
OZ_JOBS="${OZ_JOBS:-$(nproc)}"
export CMAKE_GENERATOR=Ninja
# A compiler cache, when the machine has one, makes rebuilds and parallel
# work trees cheap; builds do not depend on it. Looked for as each tree is
# configured, not as this file is sourced: the entry points run
# scripts/setup, which installs it, after that.
OZ_LAUNCHER=()
OZ_WHEEL_LAUNCHER=()
oz_find_compiler_cache() {
  OZ_LAUNCHER=()
  OZ_WHEEL_LAUNCHER=()
  command -v ccache >/dev/null 2>&1 || return 0
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$OZ_ROOT")}"
  export CCACHE_NOHASHDIR=1
  OZ_LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  OZ_WHEEL_LAUNCHER=(-C cmake.define.CMAKE_C_COMPILER_LAUNCHER=ccache -C cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache)
}

oz_log() { printf '==> %s\n' "$*" >&2; }

# Build the module's wheel into build/dist, as `pip install .` builds it (the
# build folder, the compiler launcher and the parallel jobs are the only
# settings of the scripts' own; the build tools are the virtual environment's,
# with no download), and install it into the virtual environment.
# The test-only probes are built beside it (oz_build_probes), never in it.
# The wheel is abi3: the same file serves every supported interpreter
# (oz_other_pythons). The build's whole output goes to build/wheel.log; the
# terminal gets a line at every tenth of its steps, so that a first build
# (minutes) is not taken for a hung one, and the log's end when it fails.
OZ_DIST_DIR="$OZ_ROOT/build/dist"
OZ_WHEEL_DIR="$OZ_ROOT/build/wheel"
OZ_WHEEL_LOG="$OZ_ROOT/build/wheel.log"
# The compile jobs' time of a wheel built from nothing (its Ninja log, 8 cores).
OZ_WHEEL_CPU_MINUTES=19
oz_install_module() {
  oz_log "building the module's wheel and installing it into $OZ_VENV"
  oz_find_compiler_cache
  # An option once given to a tree's configuration stays in its cache when a
  # later one leaves it out: a wheel tree configured with the probes (as the
  # scripts did before they had a tree of their own) is made afresh.
  if grep -qs '^OZ_PROBES:BOOL=ON$' "$OZ_WHEEL_DIR/CMakeCache.txt"; then
    oz_log "$OZ_WHEEL_DIR was configured with the probes: building it afresh"
    rm -rf "$OZ_WHEEL_DIR"
  fi
  if [ ! -d "$OZ_WHEEL_DIR" ]; then
    oz_log "a first build: about $(( (OZ_WHEEL_CPU_MINUTES + OZ_JOBS - 1) / OZ_JOBS + 1 )) minutes with $OZ_JOBS jobs" \
      "(some $OZ_WHEEL_CPU_MINUTES minutes of compiling; less with a warm compiler cache)"
  fi
  oz_log "the build's log: $OZ_WHEEL_LOG"
  rm -rf "$OZ_DIST_DIR"
  mkdir -p "$OZ_ROOT/build"
  # CMake's build step takes its parallel jobs from the environment; without
  # it, Ninja would run one more job than the machine has cores.
  if ! CMAKE_BUILD_PARALLEL_LEVEL="$OZ_JOBS" "$OZ_PY" -m pip wheel -v --no-build-isolation --no-deps \
      -C build-dir="$OZ_WHEEL_DIR" \
      "${OZ_WHEEL_LAUNCHER[@]}" \
      -w "$OZ_DIST_DIR" \
      "$OZ_ROOT" 2>&1 | oz_progress "$OZ_WHEEL_LOG" "the module's wheel"; then
    tail -n 40 "$OZ_WHEEL_LOG" >&2
    oz_log "building the module's wheel FAILED (the whole log: $OZ_WHEEL_LOG)"
    return 1
  fi
  "$OZ_PY" -m pip install --quiet --no-deps --force-reinstall "$OZ_DIST_DIR"/ostrel_zurud-*.whl
}

# The test-only probe extensions (build/probes/probes, which the Python tests
# put beside the installed module) and the benchmark programs
# (build/probes/bench), in a tree of their own without the module. It is
# configured as the wheel's tree is (Release, its compilers and interpreter),
# so the libraries a probe links are compiled as the module's are, and a
# compiler cache serves both trees. The cache tells compilers apart by name,
# and the wheel's build takes those the interpreter was built with (its
# sysconfig's gcc and g++, where CMake alone would take cc and c++): built
# after the wheel, whose tree it reads them from.
OZ_PROBES_DIR="$OZ_ROOT/build/probes"
oz_build_probes() {
  local compilers=() lang path
  oz_find_compiler_cache
  for lang in C CXX; do
    path="$(sed -n "s/^CMAKE_${lang}_COMPILER:[A-Z]*=//p" "$OZ_WHEEL_DIR/CMakeCache.txt" 2>/dev/null || true)"
    if [ -n "$path" ]; then compilers+=("-DCMAKE_${lang}_COMPILER=$path"); fi
  done
  oz_log "configuring $OZ_PROBES_DIR"
  cmake -S "$OZ_ROOT" -B "$OZ_PROBES_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release "${compilers[@]}" \
    -DOZ_MODULE=OFF -DOZ_PROBES=ON -DOZ_TESTS=OFF -DPython_EXECUTABLE="$OZ_PY" "${OZ_LAUNCHER[@]}" >/dev/null
  oz_log "building $OZ_PROBES_DIR"
  cmake --build "$OZ_PROBES_DIR" --target oz_probes -j "$OZ_JOBS"
}

# Copies its input to the file $1 and tells the terminal, at every tenth of
# the steps that Ninja's "[done/all]" lines count, how far the build ($2) is.
# Each line is passed on as it comes: bash reads a pipe a byte at a time,
# where an awk may read it in blocks (Debian's does) and hold a step's line
# back until the next block fills.
oz_progress() {
  local line step steps shown=0
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line" >&3
    if [[ $line =~ ^[[:space:]]*\[([0-9]+)/([0-9]+)\]([[:space:]]|$) ]]; then
      step=$((10#${BASH_REMATCH[1]})) steps=$((10#${BASH_REMATCH[2]}))
      if ((steps > 0 && step * 10 / steps > shown)); then
        shown=$((step * 10 / steps))
        printf '==> %s: %d of %d build steps done\n' "$2" "$step" "$steps" >&2
      fi
    fi
  done 3>"$1"
}

# The supported interpreters (3.10 to 3.13) other than the one of $OZ_VENV,
# one line each: the version and the interpreter's path, or "-" when the
# machine has none. Looked for as python3.X on PATH (one that answers as
# that version: a pyenv shim of a version not selected does not), then in
# pyenv's folders (PYENV_ROOT, else ~/.pyenv), the newest patch release.
# Fails when $OZ_PY cannot say its version (run in a command substitution,
# it would go on and list that version too).
OZ_PYTHON_MINORS=(10 11 12 13)
oz_other_pythons() {
  local own m candidate found
  own="$("$OZ_PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" || return 1
  for m in "${OZ_PYTHON_MINORS[@]}"; do
    [ "3.$m" = "$own" ] && continue
    found=-
    for candidate in "$(command -v "python3.$m" 2>/dev/null || true)" \
        $(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3."$m".*/bin/python3."$m" 2>/dev/null | sort -V -r); do
      [ -n "$candidate" ] || continue
      if [ "$("$candidate" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "3.$m" ] &&
          "$candidate" -c 'import venv' 2>/dev/null; then
        found="$candidate"
        break
      fi
    done
    echo "3.$m $found"
  done
}

# A virtual environment for `python` (in build/py<version>) with the test
# requirements and the wheel of oz_install_module; prints its interpreter.
# It runs in a command substitution, where bash does not stop at a failed
# step (set -e holds there for no command): each step returns its failure.
# The stamp is written once the requirements are in, so that a run after a
# failed install tries it again.
oz_test_venv() {
  local version="$1" python="$2"
  local venv="$OZ_ROOT/build/py$version"
  local stamp="$venv/.requirements.sha256" want
  want="$(sha256sum "$OZ_ROOT/requirements-test.txt" | cut -d' ' -f1)" || return 1
  if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv" >&2 || return 1
  fi
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    "$venv/bin/python" -m pip install --quiet --upgrade pip >&2 || return 1
    "$venv/bin/python" -m pip install --quiet -r "$OZ_ROOT/requirements-test.txt" >&2 || return 1
    echo "$want" > "$stamp" || return 1
  fi
  "$venv/bin/python" -m pip install --quiet --no-deps --force-reinstall "$OZ_DIST_DIR"/ostrel_zurud-*.whl >&2 ||
    return 1
  echo "$venv/bin/python"
}

# The sanitizer build: clang with ASan and UBSan, the C++ unit tests and the
# libFuzzer targets in one tree (build/asan).
OZ_ASAN_DIR="$OZ_ROOT/build/asan"
oz_build_asan() {
  oz_find_compiler_cache
  oz_log "configuring $OZ_ASAN_DIR"
  cmake -S "$OZ_ROOT" -B "$OZ_ASAN_DIR" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" -DCMAKE_C_FLAGS="-O1 -g" \
    -DOZ_TESTS=ON -DOZ_FUZZ=ON -DOZ_SANITIZE=ON -DOZ_MODULE=OFF "${OZ_LAUNCHER[@]}" >/dev/null
  oz_log "building $OZ_ASAN_DIR"
  cmake --build "$OZ_ASAN_DIR" -j "$OZ_JOBS"
}
