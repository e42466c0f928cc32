#!/usr/bin/env bash
# The pictures of the documentation against scripts/docs-pictures: every picture README.md or
# a page of docs/ shows is one the script makes, every picture it makes is there, and every
# picture in docs/ is one it makes. Checked on the tree, then on copies of it with one fault
# each, which the check must find.
#   docs_pictures_test.sh SOURCE_DIR
set -u
source_dir=$(realpath "$1")
failures=0

# The pictures the pages under ROOT show (Markdown images, local ones), as paths from ROOT.
shown_pictures() {
    local root=$1 page target
    for page in "$root"/README.md "$root"/docs/*.md; do
        [ -f "$page" ] || continue
        grep -o '!\[[^]]*\]([^)[:space:]]*' "$page" | sed 's/^.*](//' | while read -r target; do
            case $target in http://* | https://*) continue ;; esac
            realpath -m --relative-to="$root" "$(dirname "$page")/$target"
        done
    done | sort -u
}

# Prints one line for each fault of the tree at ROOT; nothing when its pictures are in order.
picture_faults() {
    local root=$1 made picture
    made=$(bash "$root/scripts/docs-pictures" --list | sort -u)
    comm -23 <(shown_pictures "$root") <(printf '%s\n' "$made") | sed 's/^/shown, with no recipe: /'
    while read -r picture; do
        [ -f "$root/$picture" ] || echo "made by a recipe, missing: $picture"
    done <<<"$made"
    (cd "$root" && ls docs/*.png 2>/dev/null) | sort | comm -23 - <(printf '%s\n' "$made") |
        sed 's/^/in docs\/, with no recipe: /'
}

faults=$(picture_faults "$source_dir")
if [ -n "$faults" ]; then
    printf 'FAIL the tree:\n%s\n' "$faults" >&2
    failures=$((failures + 1))
fi
[ "$(shown_pictures "$source_dir" | wc -l)" -gt 0 ] || { echo "FAIL no picture found in the pages" >&2; failures=$((failures + 1)); }

# A copy of the pages, the pictures and the script, changed by a command run in it, must show
# the fault named.
expect_fault() {  # fault it must report, command run in the copy
    local copy
    copy=$(mktemp -d)
    mkdir -p "$copy/scripts"
    cp "$source_dir/README.md" "$copy/"
    cp -r "$source_dir/docs" "$copy/"
    cp "$source_dir/scripts/docs-pictures" "$copy/scripts/"
    (cd "$copy" && eval "$2")
    faults=$(picture_faults "$copy")
    if ! grep -qxF "$1" <<<"$faults"; then
        printf 'FAIL expected the fault "%s"\n  got: %s\n' "$1" "${faults:-(none)}" >&2
        failures=$((failures + 1))
    fi
    rm -rf "$copy"
}

expect_fault "shown, with no recipe: docs/unmade.png" \
    'printf "\n![a picture](unmade.png)\n" >> "$(ls docs/*.md | head -n 1)"'
expect_fault "shown, with no recipe: docs/unmade-too.png" \
    'printf "\n![another](docs/unmade-too.png)\n" >> README.md'
expect_fault "made by a recipe, missing: docs/power-dc-motor.png" 'rm docs/power-dc-motor.png'
expect_fault "in docs/, with no recipe: docs/stray.png" 'cp docs/demo.png docs/stray.png'

[ "$failures" -eq 0 ] && echo "ok: every picture the docs show has its recipe, and every recipe's picture is there"
exit $((failures > 0))
