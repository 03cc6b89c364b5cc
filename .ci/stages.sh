# The stages of .ci/run, which sources this file (so do its tests):
#   stage NAME COMMAND [ARGS...]   runs one stage, a function of the caller's or a program
#   summarise                      the figures and time of every stage that passed
# A stage fails at its first failing command, and ends the run naming it.
set -euo pipefail

summary=()

# What a stage's output shows it measured: pytest's closing lines, how many
# live-server tests ran, the sanitizer count, the fuzzer's figures, the
# wheels' names (their tags) and the sdist's files, the speed-up, the builds
# compared, the two clones, the site's pages; each once, though a stage may print it twice.
figures_pattern='[0-9]+ passed|live-server tests ran|sanitizer reports|^fuzz: [0-9]+ executions|^wheel [^ ]+\.whl$|^sdist |identical output|^SHA-256 |^clone |^docs: [0-9]+ pages'

stage() {  # name, command...
    local name=$1 start log figures
    shift
    start=$SECONDS
    log=$(mktemp)
    echo "== stage: $name"
    # The command runs in a bash of its own, given this one's functions, with
    # errexit in force: in this shell it runs as an if's condition, where
    # bash ignores errexit inside functions too, and a stage would go on past
    # a failing command to pass on the ones after it.
    if ! bash -c "set -euo pipefail; shopt -s inherit_errexit; $(declare -f); \"\$@\"" "$name" "$@" 2>&1 |
            tee "$log"; then
        rm -f "$log"
        summarise
        echo "== stage failed after $((SECONDS - start)) s: $name"
        exit 1
    fi
    figures=$(grep -E "$figures_pattern" "$log" | sed 's/^=* *//; s/ *=*$//' | awk '!seen[$0]++' || true)
    rm -f "$log"
    echo "== stage passed after $((SECONDS - start)) s: $name"
    [ -z "$figures" ] || sed 's/^/  /' <<<"$figures"
    figures=$(paste -sd ';' - <<<"$figures")
    summary+=("$(printf '%-44s %5d s  %s' "$name" $((SECONDS - start)) "${figures//;/; }")")
}

summarise() {
    echo "== summary"
    [ ${#summary[@]} -eq 0 ] || printf '%s\n' "${summary[@]}"
}
