#!/usr/bin/env bash
# The build step that compiles examples/pi-controller/ into simhost new's template refuses a
# template that simhost new could not make into a working project, naming what is missing;
# and takes the example as it is.
#   template_check.sh CMAKE SOURCE_DIR
set -euo pipefail
cmake=$1 source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
script=$source_dir/cmake/embed_project_template.cmake

"$cmake" -DTEMPLATE_DIR="$source_dir/examples/pi-controller" -DOUTPUT="$work/good.cpp" -P "$script"
grep -q 'return "pi-controller";' "$work/good.cpp"

# case EDIT EXPECTED: the example with one sed edit must fail, saying EXPECTED.
refused() {
  rm -rf "$work/template" && cp -r "$source_dir/examples/pi-controller" "$work/template"
  sed -i "$1" "$work/template/CMakeLists.txt" "$work/template/scenario.toml"
  if "$cmake" -DTEMPLATE_DIR="$work/template" -DOUTPUT="$work/bad.cpp" -P "$script" >"$work/log" 2>&1; then
    echo "a template edited with '$1' was taken" >&2
    exit 1
  fi
  # CMake wraps its messages: read the log as one line.
  tr -s ' \n' ' ' <"$work/log" | grep -qF -- "$2" || { cat "$work/log"; echo "the refusal does not say: $2" >&2; exit 1; }
  echo "refused ($1): $2"
}
refused 's/^find_package(simuser REQUIRED)$/find_package(simuser 1.0 REQUIRED)/' "find_package(simuser REQUIRED), which must appear exactly once (found 0 times)"
refused 's/^project(pi-controller C)$/project(${NAME} C)/' "no line project(NAME ...) to take the project name from"
refused 's|^library = "build/pi-controller.so"|library = "pi-controller.so"|' 'module.library must be "build/pi-controller.so"'
