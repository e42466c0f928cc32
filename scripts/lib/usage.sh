# The command line of a script of scripts/ that takes no arguments: --help (or -h) prints the
# comment at the top of the script and exits 0, anything else is refused (exit 2) before the
# script installs or builds anything.
#   source scripts/lib/usage.sh; no_arguments "$0" "$@"
no_arguments() {
    local script=$1
    shift
    [ $# -eq 0 ] && return 0
    case $1 in
    -h | --help)
        awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$script"
        exit 0 ;;
    esac
    echo "usage: $(basename "$(dirname "$script")")/$(basename "$script")   (no arguments; --help says what it does)" >&2
    exit 2
}
