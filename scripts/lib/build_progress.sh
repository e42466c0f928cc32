# A build that says what it is doing: `build_with_progress WHAT DIR [cmake --build options]`
# builds DIR with the line "building WHAT" and, on a terminal, its percentage counting up on
# that line; elsewhere (a log) a line at every tenth. What the compiler says (stderr) shows
# as it comes; the exit status is the build's.

# Reads the build tool's output (make's "[ 42%] ...", ninja's "[12/96] ...") and prints the
# progress of WHAT.
show_build_progress() {
    local what=$1 line percent shown=-1 terminal=false
    [ -t 1 ] && terminal=true
    while IFS= read -r line; do
        if [[ $line =~ ^\[\ *([0-9]+)%\] ]]; then
            percent=${BASH_REMATCH[1]}
        elif [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] && [ "${BASH_REMATCH[2]}" -gt 0 ]; then
            percent=$((100 * BASH_REMATCH[1] / BASH_REMATCH[2]))
        else
            continue
        fi
        if $terminal; then
            [ "$percent" -ne "$shown" ] && printf '\rbuilding %s: %3d %%' "$what" "$percent"
            shown=$percent
        elif [ $((percent / 10)) -gt $((shown / 10)) ] || [ "$shown" -lt 0 ]; then
            printf 'building %s: %d %%\n' "$what" "$percent"
            shown=$percent
        fi
    done
    if $terminal && [ "$shown" -ge 0 ]; then
        printf '\n'
    fi
}

build_with_progress() {
    local what=$1 dir=$2
    shift 2
    printf 'building %s in %s/ (the first build takes a minute or two)\n' "$what" "$dir"
    cmake --build "$dir" "$@" | show_build_progress "$what"
}
