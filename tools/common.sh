# Shared by ./run and ./test: install what is missing, configure and build a preset.
# Sourced, not run.

R9_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages the build and the tests need.
R9_PACKAGES=(cmake g++ make ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
             python3 util-linux
             # keeping the computer awake during an update: logind over the system bus (sd-bus), and
             # the private bus of its test
             libsystemd-dev dbus-daemon
             # real MIDI on Linux: ALSA raw MIDI, JACK and a JACK server for the cross-process tests,
             # and PipeWire's JACK server for the same tests under pw-jack
             libasound2-dev libjack-jackd2-dev jackd2 pipewire pipewire-jack
             # the Qt window, its fonts (a proportional Latin one, the Japanese one behind it for the
             # port names) and the X server of its smoke test (xset sets its key repeat)
             qt6-base-dev qt6-qpa-plugins libgl-dev fonts-dejavu-core fonts-ipafont-gothic xvfb xdotool x11-utils x11-xserver-utils imagemagick
             # the Windows build, cross-compiled, and Wine to run its tests
             g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
             # fuzzing (libFuzzer) and packaging
             clang libclang-rt-14-dev lintian desktop-file-utils zip unzip)

r9_install_missing() {
  local missing=() p
  for p in "${R9_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Run as root, or install them with: sudo apt-get install ${missing[*]}" >&2
    exit 2
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q -o DPkg::Lock::Timeout=600 >/dev/null || { echo "apt-get update failed" >&2; exit 2; }
  apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null ||
    { echo "apt-get install ${missing[*]} failed" >&2; exit 2; }
}

# r9_build PRESET: configure (once) and build.
r9_build() {
  local preset=$1
  cd "$R9_ROOT" || exit 2
  cmake --preset "$preset" -G Ninja >/dev/null || { echo "configure ($preset) failed" >&2; exit 1; }
  cmake --build --preset "$preset" -j "$(nproc)" || { echo "build ($preset) failed" >&2; exit 1; }
}

# r9_build_targets PRESET WHAT TARGET...: configure (once) and build only these targets, with a
# line for each step and the build's progress in tenths ("WHAT: 40% (212 of 530 steps)"), so
# that a first build that takes minutes is never silent. The compiler's messages show only when
# the build fails.
r9_build_targets() {
  local preset=$1 what=$2 log
  shift 2
  cd "$R9_ROOT" || exit 2
  if [ ! -f "build/$preset/build.ninja" ]; then
    echo "Configuring the build (first time only) ..."
    cmake --preset "$preset" -G Ninja >/dev/null || { echo "configure ($preset) failed" >&2; exit 1; }
  fi
  log=$(mktemp)
  if ninja -C "build/$preset" -n "$@" 2>/dev/null | grep -q '^\['; then
    [ -x "build/$preset/app/cli/r9-updater-cli" ] && echo "Building $what (what changed) ..." ||
      echo "Building $what (first time only; several minutes on a busy machine) ..."
  fi
  # Read line by line in the shell: awk would wait for a full block of the build's output.
  cmake --build --preset "$preset" -j "$(nproc)" --target "$@" 2>&1 | tee "$log" | {
    local line step total tenth last=0
    while IFS= read -r line; do
      [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
      step=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
      tenth=$((step * 10 / total))
      if [ "$total" -gt 20 ] && [ "$tenth" -gt "$last" ]; then
        echo "  $what: $((tenth * 10))% ($step of $total steps)"
        last=$tenth
      fi
    done
  }
  if [ "${PIPESTATUS[0]}" -ne 0 ]; then
    cat "$log" >&2
    rm -f "$log"
    echo "build of $what failed" >&2
    exit 1
  fi
  rm -f "$log"
}

# The web preset's own tools, only for it: Emscripten and Chromium from Debian, Node.js where
# there is none, and puppeteer-core from the npm registry into build/web/node (its cache in
# build/web/npm-cache, never in the home folder).
R9_WEB_PACKAGES=(emscripten chromium)
R9_PUPPETEER_VERSION=24.43.1

r9_web_tools() {
  local extra=("${R9_WEB_PACKAGES[@]}")
  command -v node >/dev/null || extra+=(nodejs)
  command -v npm >/dev/null || extra+=(npm)
  r9_install_missing "${extra[@]}"
}

r9_web_node_modules() {
  local dir="$R9_ROOT/build/web/node"
  [ -f "$dir/node_modules/puppeteer-core/package.json" ] &&
    grep -q "\"version\": \"$R9_PUPPETEER_VERSION\"" "$dir/node_modules/puppeteer-core/package.json" && return 0
  mkdir -p "$dir"
  [ -f "$dir/package.json" ] || echo '{"private": true}' >"$dir/package.json"
  echo "Installing puppeteer-core $R9_PUPPETEER_VERSION into build/web/node"
  (cd "$dir" && npm_config_cache="$R9_ROOT/build/web/npm-cache" npm install --no-audit --no-fund --loglevel=error \
     "puppeteer-core@$R9_PUPPETEER_VERSION" >/dev/null) || { echo "npm install puppeteer-core failed" >&2; exit 2; }
}
