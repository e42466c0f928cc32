#!/usr/bin/env bash
# The installed kit as a user meets it, out of the source tree: each case installs the
# build tree into a temporary prefix and uses only what the prefix holds.
#   kit_test.sh BUILD_DIR SOURCE_DIR CASE [ARGS...]
#
#   default-library             the installed simhost runs the installed controller.so
#   example-so                  examples/pi-controller built as its comments say, exporting
#                               only simuser, run in closed loop; the loop settles where the
#                               rl stage's steady state puts it, and a replay of the run's
#                               inputs gives the run's outputs
#   example-cascade             examples/dcmotor-cascade built as its comments say, run in
#                               closed loop: the speed, the armature current and the duty
#                               settle where the DC motor's steady state under the load puts
#                               them; its sweep runs every case
#   example-three-phase         examples/spice-three-phase built as its comments say, run in
#                               closed loop on its netlist: phase a's current follows its
#                               sine reference (gain and phase of the sine response); its
#                               sweep runs every case
#   example-dll WINE_PREFIX SIMHOST_EXE
#                               the example built as .so and as DLL; the DLL replayed under
#                               Wine gives the .so's outputs bit for bit, which a DLL of the
#                               same source built with the compiler's defaults (x87) does not
#   new installed|build-tree    simhost new mine, then in mine/ the two commands it prints (docs/kit.md)
#                               (cmake configure and build, simhost run) to a plot, with the
#                               installed simhost or the build tree's, nothing on the search
#                               paths: only the folder's own hint finds the package
#   new-windows WINE_PREFIX SIMHOST_EXE
#                               the Windows build installed into the same prefix: simhost.exe
#                               new mine under Wine names build/mine.dll and finds the package
#                               in the prefix; the DLL built as mine/CMakeLists.txt says runs
#                               with simhost.exe run scenario.toml
#   plain so|dll                a plain C simuser, no attribute: only simuser exported
#   defaults                    a project that names no build type gets an optimised build,
#                               and a library may have any name, m (the maths library's) too
#   rejects so|dll SOURCE TEXT  the build fails with inspect's verdict, TEXT in it, and
#                               leaves no library behind, on the next build too
#
# The DLL cases exit 77 (skipped) without the MinGW-w64 cross compiler or simhost.exe.
set -euo pipefail
build_dir=$1 source_dir=$2 case=$3
shift 3
cmake=${CMAKE:-cmake}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

prefix=$work/prefix
"$cmake" --install "$build_dir" --prefix "$prefix" >/dev/null
simhost=$prefix/bin/simhost
toolchain=$prefix/share/simuser/mingw-w64-i686.cmake
check_exports=$source_dir/tests/library/check_exports.sh

skip() { echo "SKIPPED: $*"; exit 77; }
need_mingw() {
  command -v i686-w64-mingw32-gcc >/dev/null ||
    skip "i686-w64-mingw32-gcc not found, so the DLL half is not tested (Debian: g++-mingw-w64-i686)"
}

# configure_and_build SOURCE BUILD so|dll [CMAKE ARGS...]: the commands a user types.
configure_and_build() {
  local source=$1 tree=$2 target=$3
  shift 3
  local args=(-DCMAKE_PREFIX_PATH="$prefix")
  [ "$target" = dll ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
  "$cmake" -S "$source" -B "$tree" "${args[@]}" "$@" >/dev/null
  "$cmake" --build "$tree"
}

# copy_example [NAME]: a copy of the example's own files (examples/pi-controller unless
# NAME says which), as a user starts from it (no build folders).
copy_example() {
  local name=${1:-pi-controller}
  mkdir "$work/$name"
  find "$source_dir/examples/$name" -maxdepth 1 -type f -exec cp {} "$work/$name/" \;
  echo "$work/$name"
}

# summary_value KEY FILE: the first number given for KEY in summary.json.
summary_value() {
  sed -n "s/.*\"$1\": *\([-+0-9.eE]*\).*/\1/p" "$2" | head -n 1
}

# within VALUE EXPECTED TOLERANCE LABEL
within() {
  if ! awk -v v="$1" -v e="$2" -v tol="$3" 'BEGIN { d = v - e; if (d < 0) d = -d; exit !(v != "" && d <= tol) }'; then
    echo "$4 is $1, expected $2 within $3" >&2
    exit 1
  fi
  echo "$4: $1 (expected $2 within $3)"
}

case $case in
default-library)
  # A short demo run without module.library: the summary names the library it ran.
  "$simhost" run "$source_dir/scenarios/demo.toml" -o "$work/run" --quiet \
    --set run.stop=1e-4 --set output.plot=false --set output.vcd=false
  ran=$(sed -n 's/.*"library": *"\(.*\)".*/\1/p' "$work/run/summary.json")
  if [ -z "$ran" ] || [ "$(realpath "$ran")" != "$(realpath "$prefix/lib/simuser/controller.so")" ]; then
    echo "the installed simhost ran [$ran], expected the installed $prefix/lib/simuser/controller.so" >&2
    exit 1
  fi
  echo "the installed simhost runs $ran"
  ;;

example-so)
  example=$(copy_example)
  (cd "$example" && "$cmake" -S . -B build -DCMAKE_PREFIX_PATH="$prefix" >/dev/null && "$cmake" --build build)
  bash "$check_exports" "$example/build/pi-controller.so"
  (cd "$example" && "$simhost" run scenario.toml -o "$work/run" --quiet --set output.inputs=true --set output.plot=false)
  # In steady state the bridge averages R * 5 A = 5 V, vdc (2 duty - 1) with vdc = 48 V, and
  # the PI law's integral leaves no mean error, up to the ripple's curvature.
  within "$(summary_value pwm1_duty "$work/run/summary.json")" 0.5520833 0.0005 "duty of gate A, last tenth"
  within "$(summary_value error_mean "$work/run/summary.json")" 0 0.01 "mean error in A, last tenth"
  "$simhost" replay "$example/build/pi-controller.so" "$work/run/inputs.csv" -o "$work/replay.csv"
  "$simhost" compare "$work/run/trace.csv" "$work/replay.csv"
  ;;

example-cascade)
  example=$(copy_example dcmotor-cascade)
  (cd "$example" && "$cmake" -S . -B build -DCMAKE_PREFIX_PATH="$prefix" >/dev/null && "$cmake" --build build)
  bash "$check_exports" "$example/build/dcmotor-cascade.so"
  # The motor's constants, set here as the scenario has them, and the load torque of its event.
  r=1.0 ke=0.05 j=1e-5 b=1e-5 vdc=48.0 speed=400.0 load=0.05
  motor=(--set plant.r=$r --set plant.ke=$ke --set plant.j=$j --set plant.b=$b --set plant.vdc=$vdc
         --set reference.after=$speed)
  for measured in speed iL; do
    (cd "$example" && "$simhost" run scenario.toml -o "$work/$measured" --quiet "${motor[@]}" \
      --set response.measured=$measured --set output.csv=false --set output.plot=false --set output.vcd=false)
  done
  grep -q '"plant.load_torque": *0.05' "$work/speed/summary.json" || { echo "the scenario's load is not $load N m" >&2; exit 1; }
  # In steady state the shaft's torque balances the load, ke i = b w + load, the speed loop's
  # integral leaving no mean error (up to the speed ADC's LSB of 0.49 rad/s); the bridge
  # averages R i + ke w = vdc (2 duty - 1), up to the ripple's curvature.
  current=$(awk -v b=$b -v w=$speed -v load=$load -v ke=$ke 'BEGIN { printf "%.9g", (b * w + load) / ke }')
  duty=$(awk -v r=$r -v i="$current" -v ke=$ke -v w=$speed -v vdc=$vdc 'BEGIN { printf "%.9g", 0.5 * (1 + (r * i + ke * w) / vdc) }')
  within "$(summary_value measured_mean "$work/speed/summary.json")" $speed 0.25 "speed in rad/s, last tenth"
  within "$(summary_value measured_mean "$work/iL/summary.json")" "$current" 0.01 "armature current in A, last tenth"
  within "$(summary_value pwm1_duty "$work/speed/summary.json")" "$duty" 0.001 "duty of gate A, last tenth"
  # The speed's step: the controller's current limit of 5 A accelerates the shaft at most at
  # ke 5 A / J, so 10 % to 90 % of the step takes at least J 0.8 w / (ke 5 A) = 12.8 ms; the
  # current loop keeps near its limit, within 10 % of that.
  rise=$(summary_value rise_time_s "$work/speed/summary.json")
  fastest=$(awk -v j=$j -v w=$speed -v ke=$ke 'BEGIN { printf "%.9g", j * 0.8 * w / (ke * 5.0) }')
  awk -v t="$rise" -v f="$fastest" 'BEGIN { exit !(t != "" && t >= f && t <= 1.1 * f) }' ||
    { echo "rise time $rise s, expected $fastest s to 10 % more" >&2; exit 1; }
  echo "rise time: $rise s (at least $fastest s)"
  (cd "$example" && "$simhost" sweep sweep.toml -o "$work/sweep" --quiet -j 2)
  [ "$(grep -c ',ok,' "$work/sweep/results.csv")" = 9 ] || { cat "$work/sweep/results.csv" >&2; exit 1; }
  echo "the sweep's 9 cases ran"
  ;;

example-three-phase)
  example=$(copy_example spice-three-phase)
  (cd "$example" && "$cmake" -S . -B build -DCMAKE_PREFIX_PATH="$prefix" >/dev/null && "$cmake" --build build)
  bash "$check_exports" "$example/build/three-phase-controller.so"
  (cd "$example" && "$simhost" run scenario.toml -o "$work/run" --quiet --set output.csv=false --set output.plot=false \
    --set output.vcd=false)
  # 10 A at 50 Hz in phase a as its reference asks, over the last two periods: the gain of
  # the sine response within 0.1 dB (about 1 %), its phase within 2 degrees.
  sine=$(sed -n '/"sine_response"/,/}/p' "$work/run/summary.json")
  within "$(summary_value gain_db <(echo "$sine"))" 0 0.1 "phase a's current over its reference, dB"
  within "$(summary_value phase_deg <(echo "$sine"))" 0 2 "phase a's current's phase, degrees"
  (cd "$example" && "$simhost" sweep sweep.toml -o "$work/sweep" --quiet -j 2)
  [ "$(grep -c ',ok,' "$work/sweep/results.csv")" = 4 ] || { cat "$work/sweep/results.csv" >&2; exit 1; }
  echo "the sweep's 4 cases ran"
  ;;

example-dll)
  wine_prefix=$1 simhost_exe=$2
  need_mingw
  [ "$simhost_exe" != none ] || skip "no Windows build to replay the DLL with: configure with -DWIN32_BUILD_DIR=<built 32-bit Windows tree>"
  [ -f "$simhost_exe" ] || skip "$simhost_exe not found: build the Windows tree first"
  command -v wine >/dev/null || skip "wine not found, so the DLL cannot be replayed"
  example=$(copy_example)
  configure_and_build "$example" "$example/build" so -DCMAKE_BUILD_TYPE=Release
  configure_and_build "$example" "$example/build-win32" dll -DCMAKE_BUILD_TYPE=Release
  bash "$check_exports" "$example/build-win32/pi-controller.dll"
  (cd "$example" && "$simhost" run scenario.toml -o "$work/run" --quiet --set output.inputs=true --set output.plot=false \
    --set output.vcd=false)
  replay_both=(bash "$source_dir/tests/replay/replay_both.sh" "$wine_prefix" "$simhost" "$example/build/pi-controller.so"
               "$simhost_exe")
  "${replay_both[@]}" "$example/build-win32/pi-controller.dll" "$work/run/inputs.csv"

  # The control: what the first DLL of a user without the kit would be.
  i686-w64-mingw32-gcc -O2 -shared -static-libgcc -I"$prefix/include" "$example/controller.c" -o "$work/x87.dll"
  if "${replay_both[@]}" "$work/x87.dll" "$work/run/inputs.csv" >"$work/x87.log" 2>&1; then
    cat "$work/x87.log"
    echo "a DLL built with the compiler's defaults agrees too: this comparison would not catch x87 arithmetic" >&2
    exit 1
  fi
  grep -q 'differ' "$work/x87.log" || { cat "$work/x87.log"; exit 1; }
  echo "control: the DLL built with the compiler's defaults differs:"
  grep 'rows differ' "$work/x87.log"
  ;;

new)
  case $1 in
  installed) simhost_new=$simhost package=$prefix/lib/cmake/simuser ;;
  build-tree) simhost_new=$build_dir/host/simhost package=$build_dir/simuser-package ;;
  esac
  command -v gnuplot >/dev/null || skip "gnuplot not found, so simhost run cannot draw the plot (Debian: gnuplot-nox)"
  unset CMAKE_PREFIX_PATH simuser_DIR
  mkdir "$work/projects"
  (cd "$work/projects" && "$simhost_new" new mine)
  hint=$(sed -n 's/^find_package(simuser REQUIRED HINTS "\(.*\)")$/\1/p' "$work/projects/mine/CMakeLists.txt")
  if [ -z "$hint" ] || [ "$(realpath "$hint")" != "$(realpath "$package")" ]; then
    echo "mine/CMakeLists.txt hints the package at [$hint], expected $package" >&2
    exit 1
  fi
  (cd "$work/projects/mine" && "$cmake" -S . -B build && "$cmake" --build build && "$simhost_new" run scenario.toml 2>"$work/run.err")
  # The project as written runs without a word of warning (its scenario once drew one on its
  # time step, which it gave as our controller's steps per sampling period).
  [ ! -s "$work/run.err" ] || { cat "$work/run.err" >&2; echo "simhost run of the new project said something on stderr" >&2; exit 1; }
  found=$(sed -n 's/^simuser_DIR:PATH=//p' "$work/projects/mine/build/CMakeCache.txt")
  [ "$(realpath "$found")" = "$(realpath "$package")" ] || { echo "cmake found the package at [$found], not $package" >&2; exit 1; }
  plot=$work/projects/mine/out/scenario/plot.png
  [ "$(head -c 4 "$plot" | od -An -tx1 | tr -d ' \n')" = 89504e47 ] || { echo "no PNG at $plot" >&2; exit 1; }
  summary=$work/projects/mine/out/scenario/summary.json
  ran=$(sed -n 's/.*"library": *"\(.*\)".*/\1/p' "$summary")
  [ -n "$ran" ] && [ "$(cd "$work/projects/mine" && realpath "$ran")" = "$(realpath "$work/projects/mine/build/mine.so")" ] || {
    echo "the run ran [$ran], not mine/build/mine.so" >&2
    exit 1
  }
  # The example's loop (example-so above): it settles where the rl stage puts it.
  within "$(summary_value pwm1_duty "$summary")" 0.5520833 0.0005 "duty of gate A, last tenth"
  echo "plot of mine in closed loop: $plot"
  ;;

new-windows)
  wine_prefix=$1 simhost_exe=$2
  need_mingw
  [ "$simhost_exe" != none ] || skip "no Windows build: configure with -DWIN32_BUILD_DIR=<built 32-bit Windows tree>"
  [ -f "$simhost_exe" ] || skip "$simhost_exe not found: build the Windows tree first"
  command -v wine >/dev/null || skip "wine not found, so simhost.exe cannot run"
  "$cmake" --install "$(dirname "$(dirname "$simhost_exe")")" --prefix "$prefix" >/dev/null
  wine_run() { bash "$source_dir/tests/wine/run_wine.sh" "$wine_prefix" "$@"; }
  mkdir "$work/projects"
  (cd "$work/projects" && wine_run "$prefix/bin/simhost.exe" new mine >"$work/new.out" 2>"$work/new.err")
  tr -d '\r' <"$work/new.out" >"$work/new.txt"
  cat "$work/new.txt" "$work/new.err"
  fail() { echo "$*" >&2; exit 1; }
  grep -q '^library = "build/mine.dll"' "$work/projects/mine/scenario.toml" || fail "scenario.toml does not name build/mine.dll"
  grep -q '# build/mine.dll$' "$work/new.txt" || fail "simhost.exe new does not say build/mine.dll"
  [ ! -s "$work/new.err" ] || fail "simhost.exe new said something on stderr"
  said=$(sed -n 's/^Its CMakeLists.txt finds the simuser package in \(.*\)\.$/\1/p' "$work/new.txt")
  [ -n "$said" ] || fail "simhost.exe new names no package"
  found=$(WINEPREFIX=$wine_prefix WINEDEBUG=-all winepath -u "$said" 2>/dev/null)
  [ "$(realpath "$found")" = "$(realpath "$prefix/lib/cmake/simuser")" ] || fail "the package named is $said ($found)"
  configure_and_build "$work/projects/mine" "$work/projects/mine/build" dll
  (cd "$work/projects/mine" && wine_run "$prefix/bin/simhost.exe" run scenario.toml -q --set output.plot=false)
  summary=$work/projects/mine/out/scenario/summary.json
  within "$(summary_value pwm1_duty "$summary")" 0.5520833 0.0005 "duty of gate A, last tenth, mine.dll under Wine"
  ;;
plain)
  target=$1
  [ "$target" = dll ] && need_mingw
  configure_and_build "$source_dir/tests/kit/fixtures" "$work/build" "$target" \
    -DFIXTURE_SOURCE="$source_dir/tests/kit/fixtures/plain.c"
  bash "$check_exports" "$work/build/fixture.$target"
  ;;

defaults)
  "$cmake" -S "$source_dir/tests/kit/fixtures" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DFIXTURE_SOURCE="$source_dir/tests/kit/fixtures/plain.c" -DFIXTURE_NAME=m >/dev/null
  "$cmake" --build "$work/build"
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$work/build/CMakeCache.txt")
  [ "$build_type" = Release ] || { echo "a project without a build type builds as [$build_type], not Release" >&2; exit 1; }
  bash "$check_exports" "$work/build/m.so"
  ;;

rejects)
  target=$1 source=$2 text=$3
  [ "$target" = dll ] && need_mingw
  # Ninja, where there is one, keeps a failed step's output (make deletes it), so that the
  # package's own removal of the rejected file is what is tested.
  generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  for attempt in first second; do
    if configure_and_build "$source_dir/tests/kit/fixtures" "$work/build" "$target" "${generator[@]}" \
         -DFIXTURE_SOURCE="$source_dir/tests/kit/fixtures/$source" >"$work/build.log" 2>&1; then
      cat "$work/build.log"
      echo "the $attempt build of $source succeeded; it must fail" >&2
      exit 1
    fi
    for expected in "verdict: NOT loadable" "$text"; do
      grep -qF -- "$expected" "$work/build.log" || {
        cat "$work/build.log"
        echo "the $attempt build of $source failed without saying: $expected" >&2
        exit 1
      }
    done
    if [ -e "$work/build/fixture.$target" ]; then
      echo "the failed $attempt build left $work/build/fixture.$target behind" >&2
      exit 1
    fi
  done
  grep -A1 -F -- "verdict: NOT loadable" "$work/build.log"
  ;;

*)
  echo "kit_test.sh: unknown case $case" >&2
  exit 2
  ;;
esac
