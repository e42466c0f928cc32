# Installs, or names, the Debian packages a build needs. Sourced by the scripts in scripts/.

# Packages for the native build, the Windows cross-build with Wine, and the host tool.
PREREQUISITE_PACKAGES=(
  cmake g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libtomlplusplus-dev libfmt-dev libelf-dev nlohmann-json3-dev gnuplot-nox
  g++-mingw-w64-i686 wine wine32:i386
  clang libclang-rt-14-dev
)

# Packages the test command adds: the single-node Slurm cluster of tests/slurm/. Installed
# without recommends, which would bring in a mail server and more. Only root can run that
# cluster, so without root they are named and the Slurm tests skip.
TEST_PREREQUISITE_PACKAGES=(slurmctld slurmd slurm-client munge)

missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

ensure_prerequisites() {
  local missing
  missing=$(missing_packages "${PREREQUISITE_PACKAGES[@]}" | tr '\n' ' ')
  [ -z "${missing// /}" ] && return 0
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
