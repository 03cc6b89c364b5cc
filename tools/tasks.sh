#!/usr/bin/env bash
# The project's jobs, run inside the toolchain (see tools/toolchain.sh):
#   install   build and install the package into the release (and debug) venvs
#   demo      install, then show the patterns at work on the example outputs
#   test      install, then run the tests under the release and the debug interpreter
#   bench     install, then run the benchmark (bench/run.py; extra arguments go to it)
set -euo pipefail

cache=${KAVRIL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kavril}
venv=$cache/venv
venvd=$cache/venv-debug

make_venv() {  # interpreter, directory
    [ -x "$2/bin/python" ] || "$1" -m venv --system-site-packages "$2"
}

install() {
    make_venv "$KAVRIL_PY" "$venv"
    "$venv/bin/python" -m pip install -q --no-build-isolation --no-index --no-deps .
    if [ -n "${KAVRIL_PYD:-}" ] && [ -x "$KAVRIL_PYD" ]; then
        make_venv "$KAVRIL_PYD" "$venvd"
        "$venvd/bin/python" -m pip install -q --no-build-isolation --no-index --no-deps .
    fi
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
        echo "== tests, release interpreter"
        "$venv/bin/python" -m pytest "$@"
        if [ -x "$venvd/bin/python" ]; then
            echo "== tests, debug interpreter"
            "$venvd/bin/python" -m pytest "$@"
        fi
        ;;
    bench)
        shift
        install
        "$venv/bin/python" bench/run.py "$@"
        ;;
    *)
        echo "usage: tools/tasks.sh install|demo|test|bench [args]" >&2
        exit 2
        ;;
esac
