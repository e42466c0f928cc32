# The stages of a long script and its verdict. `stages_begin NAME` once, then `stage TITLE` at
# the start of each stage (its heading); when the script ends, for whatever reason, its last
# line says that every stage passed and how long it all took, or which stage failed (or was
# interrupted) and after how long. Meant for scripts run with `set -e`.

stages_script=""
stages_current="setting up"
stages_start=$SECONDS

stage() {
    stages_current="$*"
    printf '\n== %s\n' "$*"
}

stages_elapsed() {
    local s=$((SECONDS - stages_start))
    printf '%dm %02ds' $((s / 60)) $((s % 60))
}

stages_verdict() {
    local status=$?
    if [ "$status" -eq 0 ]; then
        printf '\n== %s: every stage passed (%s)\n' "$stages_script" "$(stages_elapsed)"
    elif [ "$status" -eq 130 ] || [ "$status" -eq 143 ]; then
        printf '\n== %s: interrupted in stage "%s" (%s)\n' "$stages_script" "$stages_current" "$(stages_elapsed)" >&2
    else
        printf '\n== %s: FAILED in stage "%s" (exit status %d, %s)\n' "$stages_script" "$stages_current" "$status" \
            "$(stages_elapsed)" >&2
    fi
}

stages_begin() {
    stages_script=$1
    stages_start=$SECONDS
    trap stages_verdict EXIT
    # A signal ends the script through exit, so that the verdict sees its status.
    trap 'exit 130' INT
    trap 'exit 143' TERM
}
