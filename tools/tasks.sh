#!/usr/bin/env bash
# The project's jobs, run inside the toolchain (see tools/toolchain.sh); ./dev
# runs them, and `./dev help` lists them:
#   install     build and install the package into the release (and debug) venvs
#   demo        install, then show the patterns at work on the example outputs
#   test        install, then run the tests under the release and the debug interpreter
#   bench       install, then run the benchmark (bench/run.py; extra arguments go to it)
#   sanitize    build with clang++, ASan and UBSan, and run the tests under them
#   fuzz        build with libFuzzer's coverage, ASan and UBSan, and fuzz the
#               Watcher against the reference for some seconds (default 60),
#               or run it on one input's file (a crash- file it left)
#   dist        build the sdist and this machine's wheel (KAVRIL_CROSS: another
#               machine's) into dist/, repair and check them, print their SHA-256
#   test-wheel  install dist/'s wheel for this machine into a new venv without a
#               compiler, and run the tests from outside the source tree
#   docs        install, then build the site (docs/) into build/docs/html with
#               Sphinx, warnings as errors, with no network
# CXX picks the compiler (default c++); each compiler has its own build
# directories and venvs. The project's own builds treat warnings as errors.
set -euo pipefail

# toolchain.sh gives each checkout a cache of its own.
cache=${KAVRIL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kavril}

use_variant() {  # name: the venvs and build directories of one kind of build
    variant=$1
    venv=$cache/venv-$variant
    venvd=$cache/venv-$variant-debug
}
use_variant "$(basename "${CXX:-c++}")"

make_venv() {  # interpreter, directory
    [ -x "$2/bin/python" ] || "$1" -m venv --system-site-packages "$2"
}

pip_install() {  # venv, extra pip arguments
    local v=$1
    shift
    "$v/bin/python" -m pip install -q --no-build-isolation --no-index --no-deps \
        -C "build-dir=build/{wheel_tag}-$variant" -C cmake.define.KAVRIL_WERROR=ON "$@" .
}

install() {
    make_venv "$KAVRIL_PY" "$venv"
    pip_install "$venv" "$@"
    if [ -n "${KAVRIL_PYD:-}" ] && [ -x "$KAVRIL_PYD" ]; then
        make_venv "$KAVRIL_PYD" "$venvd"
        pip_install "$venvd" "$@"
    fi
}

sanitize() {
    export CXX=clang++
    use_variant asan
    make_venv "$KAVRIL_PY" "$venv"
    pip_install "$venv" -C cmake.define.KAVRIL_SANITIZE=ON
    local logs runtime
    logs=$(mktemp -d)
    runtime=$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)
    [ -e "$runtime" ] || { echo "sanitize: no ASan runtime at $runtime" >&2; exit 1; }
    echo "== tests under ASan and UBSan (clang++), release interpreter"
    # Reports go to files, so that those of child interpreters are counted too.
    LD_PRELOAD=$runtime PYTHONMALLOC=malloc \
        ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$logs/asan" \
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan" \
        "$venv/bin/python" -m pytest "$@"
    local reports
    reports=$(find "$logs" -type f | wc -l)
    if [ "$reports" -ne 0 ]; then
        cat "$logs"/* >&2
        echo "sanitize: $reports sanitizer report(s)" >&2
        exit 1
    fi
    echo "sanitize: 0 sanitizer reports"
    rm -rf "$logs"
}

# The fuzz target (fuzz/): the package built for coverage into a venv of its
# own, the harness linked with libFuzzer and the sanitizers' runtime. The
# corpus stays in build/fuzz between runs; a crash, a sanitizer report or a
# difference stops the run and leaves its input in build/fuzz/.
fuzz_failed() {  # exit status, log
    local inputs
    cat "$2"
    # What libFuzzer wrote out, or else the file it was running.
    inputs=$(ls build/fuzz/crash-* build/fuzz/timeout-* build/fuzz/oom-* 2>/dev/null ||
             sed -n 's,^Running: ,build/fuzz/,p' "$2" | tail -n 1)
    echo "fuzz: failed (exit $1); the input: $(echo $inputs) (./dev fuzz FILE runs it again)" >&2
    exit 1
}

fuzz() {
    local seconds=${1:-60} jobs=${KAVRIL_FUZZ_JOBS:-2} input=
    if [ -f "$seconds" ]; then
        input=$(cd "$(dirname "$seconds")" && pwd)/$(basename "$seconds")
    else
        case "$seconds" in ''|*[!0-9]*) echo "fuzz: give a number of seconds or an input's file, not '$seconds'" >&2; exit 2 ;; esac
    fi
    export CXX=clang++
    use_variant fuzz
    make_venv "$KAVRIL_PY" "$venv"
    pip_install "$venv" -C cmake.define.KAVRIL_FUZZ=ON
    local out=build/fuzz
    mkdir -p "$out/corpus"
    [ -e "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a)" ] ||
        { echo "fuzz: clang++ has no libFuzzer (libclang-rt-dev)" >&2; exit 1; }
    # -rdynamic: the modules' coverage and sanitizer hooks resolve to the
    # harness's libFuzzer and runtime when the interpreter loads them.
    clang++ -std=c++20 -O1 -g -Wall -Wextra -Werror -fno-omit-frame-pointer \
        -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        $("$KAVRIL_PY-config" --includes) fuzz/harness.cpp \
        $("$KAVRIL_PY-config" --ldflags --embed) -rdynamic -o "$out/watch-fuzzer"
    local site
    site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
    export PYTHONPATH=$site:$PWD/tests:$PWD/fuzz
    rm -rf "$out/seeds"
    # The instrumented modules load into a plain interpreter with the ASan
    # runtime preloaded, which has stand-ins for libFuzzer's hooks.
    LD_PRELOAD=$(clang++ -print-file-name=libclang_rt.asan-x86_64.so) ASAN_OPTIONS=detect_leaks=0 \
        PYTHONMALLOC=malloc "$venv/bin/python" fuzz/corpus.py "$out/seeds" "$out/watch.dict"
    if [ -n "$input" ]; then
        echo "== the Watcher against the reference on $input"
        "$out/watch-fuzzer" "$input"
        return
    fi
    local log=$out/fuzz.log rc=0 artifacts=$PWD/$out/
    rm -f "$out"/crash-* "$out"/timeout-* "$out"/oom-* "$out"/leak-*
    # The seeds once each first: fork mode's first merge of the corpus passes
    # over an input that crashes, and would leave a fault in a seed unseen.
    echo "== the seeds, each once"
    (cd "$out" && ./watch-fuzzer -artifact_prefix="$artifacts" seeds/*) > "$log" 2>&1 || rc=$?
    [ "$rc" -eq 0 ] && grep -q '^Executed ' "$log" || fuzz_failed "$rc" "$log"
    echo "== fuzzing the Watcher against the reference: $seconds s, $jobs jobs"
    # Timeouts and running out of memory fail the run as crashes do.
    (cd "$out" && ./watch-fuzzer -fork="$jobs" -ignore_timeouts=0 -ignore_ooms=0 -timeout=60 \
        -rss_limit_mb=4096 -max_len=4096 -max_total_time="$seconds" \
        -dict=watch.dict -artifact_prefix="$artifacts" corpus seeds) > "$log" 2>&1 || rc=$?
    local status
    status=$(grep -E '^#[0-9]+: cov: ' "$log" | tail -n 1 || true)
    [ "$rc" -eq 0 ] && [ -n "$status" ] || fuzz_failed "$rc" "$log"
    grep -E '^(INFO: -fork|#[0-9]+: )' "$log" | tail -n 5
    # "#N: cov: C ft: F corp: K exec/s: E oom/timeout/crash: a/b/c time: Ts ...", the last one
    local runs edges features inputs faults time
    read -r runs _ edges _ features _ inputs _ _ _ faults _ time _ <<<"${status#\#}"
    runs=${runs%:} time=${time%s}
    echo "fuzz: $runs executions in $time s ($((runs / (time > 0 ? time : 1)))/s on $jobs jobs)," \
         "coverage $edges edges and $features features (with the Python branches)," \
         "corpus $inputs inputs, oom/timeout/crash $faults"
}

dist() {
    local out arch=${KAVRIL_CROSS:-$(uname -m)} build=() options=()
    if [ -n "${KAVRIL_SOURCE_DATE_EPOCH:-}" ]; then
        export SOURCE_DATE_EPOCH=$KAVRIL_SOURCE_DATE_EPOCH
    else
        echo "dist: no commit time (not a git checkout?): the artefacts' timestamps are today's" >&2
    fi
    if [ -n "${KAVRIL_CROSS:-}" ]; then
        # The host's interpreter stands in for the target's: it reads the
        # target's sysconfig data, and CMake takes the cross compiler from the
        # toolchain file. The policy makes FindPython take the extension's
        # suffix from that interpreter; it must be set before
        # cmake_minimum_required settles it, so it is a -D and not in the file.
        build=(env CMAKE_TOOLCHAIN_FILE="$PWD/tools/cross/$arch.cmake"
               _PYTHON_HOST_PLATFORM="linux-$arch"
               _PYTHON_SYSCONFIGDATA_NAME="_sysconfigdata__linux_$arch-linux-gnu")
        options=(-C cmake.define.CMAKE_POLICY_DEFAULT_CMP0190=NEW)
    fi
    # auditwheel unpacks the wheel and zips it again with its directories'
    # modes, which follow the umask: a clone under umask 002 would differ.
    umask 022
    out=$(mktemp -d)
    # The wheel is built from the sdist, so a file the sdist lacks fails here.
    "${build[@]}" "$KAVRIL_PY" -m build --no-isolation -o "$out" "${options[@]}" . >/dev/null
    local raw
    raw=$(ls "$out"/*.whl)
    "$KAVRIL_PY" -m auditwheel repair -w "$out/repaired" "$raw" >/dev/null 2>&1 ||
        { "$KAVRIL_PY" -m auditwheel repair -w "$out/repaired" "$raw"; exit 1; }
    "$KAVRIL_PY" -m auditwheel show "$out"/repaired/*.whl
    # dist/ keeps the other machine's wheel if it is of the same commit: its
    # files bear that commit's time. The sdist is the same for both.
    mkdir -p dist
    rm -f dist/*.tar.gz dist/*_"$arch".whl
    local new other
    new=$(ls "$out"/repaired/*.whl)
    for other in dist/*.whl; do
        [ -e "$other" ] || continue
        "$KAVRIL_PY" - "$new" "$other" <<'PY' && continue
import sys, zipfile
sys.exit(len({zipfile.ZipFile(w).infolist()[0].date_time for w in sys.argv[1:]}) != 1)
PY
        echo "dist: removing $other, which was built from another commit"
        rm "$other"
    done
    mv "$out"/*.tar.gz "$new" dist/
    rm -rf "$out"
    "$KAVRIL_PY" -m twine check --strict dist/*
    "$KAVRIL_PY" tools/check_dist.py dist
    echo "dist/ files and their SHA-256 (SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-unset}):"
    (cd dist && sha256sum -- *)
}

test_wheel() {
    local wheel tmp
    wheel=$(ls dist/*manylinux*_"$(uname -m)".whl 2>/dev/null) ||
        { echo "test-wheel: no repaired $(uname -m) wheel in dist/ (./dev dist makes it, ARCH=aarch64 ./dev dist the aarch64 one)" >&2; exit 1; }
    tmp=$(mktemp -d)
    use_variant wheel
    rm -rf "$venv"
    "$KAVRIL_PY" -m venv --system-site-packages "$venv"
    # No compiler on PATH: only the tools the tests call besides the interpreter.
    mkdir "$tmp/bin"
    local tool
    for tool in nm valgrind; do
        # A wrapper, not a link: valgrind finds its parts from its own path.
        if command -v "$tool" >/dev/null; then
            printf '#!/bin/sh\nexec %s "$@"\n' "$(command -v "$tool")" > "$tmp/bin/$tool"
            chmod +x "$tmp/bin/$tool"
        fi
    done
    local path=$venv/bin:$tmp/bin
    PATH=$path CC=false CXX=false "$venv/bin/python" -m pip install -q --no-index --no-deps \
        --only-binary=:all: "$wheel"
    # The tests, their examples, the fuzz check they run, and their settings, away from the sources.
    cp -r tests examples fuzz pyproject.toml README.md "$tmp/"
    echo "== tests against $(basename "$wheel"), from $tmp"
    (cd "$tmp" && PATH=$path "$venv/bin/python" -m pytest -p no:cacheprovider "$@")
    rm -rf "$tmp"
}

# The site's reference and tables come from the installed package; nothing
# is fetched (no intersphinx), and a warning fails the build.
docs() {
    local out=build/docs/html start pages
    "$venv/bin/python" -c 'import sphinx, myst_parser' 2>/dev/null ||
        { echo "docs: Sphinx and myst-parser are not installed (python3-sphinx, furo, python3-myst-parser)" >&2; exit 1; }
    start=$EPOCHREALTIME
    rm -rf "$out" build/docs/doctrees
    "$venv/bin/python" -m sphinx -b html -W --keep-going -n -q -d build/docs/doctrees docs "$out"
    pages=$(find "$out" -name '*.html' ! -path "$out/_*" ! -name genindex.html ! -name search.html ! -name py-modindex.html | wc -l)
    echo "docs: $pages pages in $(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s into $out"
}

case "${1:-}" in
    install)
        install
        ;;
    demo)
        install
        "$venv/bin/python" tools/demo.py
        ;;
    test)
        shift
        install
        echo "== tests, release interpreter ($variant)"
        "$venv/bin/python" -m pytest "$@"
        if [ -x "$venvd/bin/python" ]; then
            echo "== tests, debug interpreter ($variant)"
            # Its skips are the release run's pure-Python tests: counted on
            # one line (conftest.py), not listed one by one.
            "$venvd/bin/python" -m pytest -rfE "$@"
        fi
        ;;
    bench)
        shift
        install
        "$venv/bin/python" bench/run.py "$@"
        ;;
    sanitize)
        shift
        sanitize "$@"
        ;;
    fuzz)
        shift
        fuzz "$@"
        ;;
    dist)
        dist
        ;;
    test-wheel)
        shift
        test_wheel "$@"
        ;;
    docs)
        install
        docs
        ;;
    *)
        echo "unknown job: ${1:-} (./dev help lists them)" >&2
        exit 2
        ;;
esac
