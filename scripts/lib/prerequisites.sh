# shellcheck shell=bash
# Installs, or names, the Debian packages a script needs. Sourced by the scripts in scripts/.
# Two lists: what the demo needs (build simhost and the controller, draw the plot), and what
# the tests add to it. scripts/demo asks for the first, scripts/test for both; the test
# command also asks for the Slurm test cluster's packages, which are optional.

# Building simhost and the controller natively, and gnuplot for plot.png. (The lists are read
# by name, in list_packages.)
# shellcheck disable=SC2034
DEMO_PACKAGES=(
  cmake g++ make pkg-config
  libcli11-dev libtomlplusplus-dev libfmt-dev nlohmann-json3-dev gnuplot-nox
)

# The tests on top of that: GoogleTest and Google Benchmark, the Windows cross-build run under
# Wine, clang with libFuzzer for the fuzz targets, ngspice (its header, its shared library and
# the program, the floor of the netlist plant's benchmark), and simhost view's server library,
# charting library and the headless browser its page is tested in.
# shellcheck disable=SC2034
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev libelf-dev
  g++-mingw-w64-i686 wine wine32:i386
  clang libclang-rt-14-dev
  libngspice0-dev ngspice
  libcpp-httplib-dev libjs-dygraphs chromium
)

# Packages the test command adds: the Slurm cluster of tests/slurm/ (its nodes in
# namespaces: ip, nsenter, unshare). Installed without recommends, which would bring in a
# mail server and more. Only root can run that cluster, so without root they are named and
# the Slurm tests skip.
TEST_PREREQUISITE_PACKAGES=(slurmctld slurmd slurm-client munge iproute2 util-linux)

# The packages of the named lists (demo, test), one a line.
list_packages() {
  local list
  for list in "$@"; do
    local -n packages="${list^^}_PACKAGES"
    printf '%s\n' "${packages[@]}"
  done
}

# Of the packages given, those not installed, one a line.
missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

# Are all the packages of the named lists installed?
prerequisites_installed() {
  local -a packages
  mapfile -t packages < <(list_packages "$@")
  [ -z "$(missing_packages "${packages[@]}")" ]
}

# Installs the missing packages of the named lists (demo, test; both when none is named) as
# root, or names them and exits.
ensure_prerequisites() {
  local -a packages
  local missing
  [ $# -gt 0 ] || set -- demo test
  mapfile -t packages < <(list_packages "$@")
  missing=$(missing_packages "${packages[@]}" | tr '\n' ' ')
  missing=${missing% }
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages: $missing" >&2
    echo "Install them with:" >&2
    case " $missing " in *":i386 "*) echo "  sudo dpkg --add-architecture i386 && sudo apt-get update" >&2 ;; esac
    echo "  sudo apt-get install $missing" >&2
    exit 1
  fi
  echo "Installing missing Debian packages: $missing"
  case " $missing " in
    *":i386 "*) dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386 ;;
  esac
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq $missing >/dev/null
}

ensure_test_prerequisites() {
  local missing
  missing=$(missing_packages "${TEST_PREREQUISITE_PACKAGES[@]}" | tr '\n' ' ')
  missing=${missing% }
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages for the Slurm tests, which will be skipped: $missing" >&2
    echo "  (as root: apt-get install --no-install-recommends $missing)" >&2
    return 0
  fi
  echo "Installing missing Debian packages: $missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
}
