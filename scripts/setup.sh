#!/usr/bin/env bash
# Installs what the build, the agent and the tests need, when it is missing: Debian's packages
# on Linux, Homebrew's formulae on macOS. Installs nothing when nothing is missing.
set -Eeuo pipefail

# A failed step says which one failed: set -e alone would end the script without a word.
trap 'rc=$?; echo "setup: failed (exit $rc): $BASH_COMMAND" >&2; exit $rc' ERR

setup_macos() {
  if ! command -v brew >/dev/null 2>&1; then
    echo "setup: Homebrew is needed on macOS (https://brew.sh); install it, then run this again" >&2
    exit 1
  fi
  # The build's libraries, then the device tools the agent runs (iproxy comes with libusbmuxd).
  local formulae=(
    cmake ninja ccache pkg-config boost libplist openssl@3 nlohmann-json spdlog fmt curl
    libimobiledevice libusbmuxd ideviceinstaller go-ios
  )
  local installed
  installed=" $(brew list --formula -1 2>/dev/null | tr '\n' ' ') "
  local missing=()
  for f in "${formulae[@]}"; do
    [[ "$installed" == *" $f "* ]] || missing+=("$f")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    brew install "${missing[@]}"
  fi
}

setup_debian() {
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

  local packages=(
    cmake ninja-build ccache pkg-config clang libclang-rt-14-dev libc++-14-dev libc++abi-14-dev
    libboost1.81-dev
    nlohmann-json3-dev libplist-dev libssl-dev libcurl4-openssl-dev libspdlog-dev libfmt-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    python3 python3-websockets python3-jwt openssl procps util-linux iproute2
    libimobiledevice-utils ideviceinstaller libusbmuxd-tools usbmuxd libplist-utils
    chromium
  )
  # npm may come with the machine's own Node.js; Debian's is the fallback.
  command -v npm >/dev/null 2>&1 || packages+=(npm)

  # One dpkg-query for the whole list (one per package took seconds). It prints nothing for a
  # package it does not know and then exits 1, which only means that package is missing.
  local status installed
  status=$(dpkg-query -W -f='${Package}:${Status}\n' "${packages[@]}" 2>/dev/null || true)
  installed=" $(sed -n 's/:install ok installed$//p' <<<"$status" | tr '\n' ' ') "
  local missing=()
  for p in "${packages[@]}"; do
    [[ "$installed" == *" $p "* ]] || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi

  # go-ios ships a ready-built "ios" for Linux in its npm package.
  local goios_dir=${ZAVRIK_GOIOS_DIR:-/usr/local/lib/zavrik-go-ios}
  local bin_dir=${ZAVRIK_GOIOS_BIN_DIR:-/usr/local/bin}
  if ! command -v ios >/dev/null 2>&1; then
    echo "setup: installing go-ios"
    local arch
    case "$(uname -m)" in
      aarch64|arm64) arch=arm64 ;;
      *) arch=amd64 ;;
    esac
    # The agent runs without go-ios (it logs that and goes on), so a failed install only warns.
    local bin=""
    if $sudo mkdir -p "$goios_dir" &&
       (cd "$goios_dir" && $sudo npm install --silent --no-audit --no-fund go-ios@1.2.0 >/dev/null) &&
       bin=$(find "$goios_dir/node_modules/go-ios/dist" -path "*linux-${arch}*" -name ios -type f | head -n 1) &&
       [ -n "$bin" ]; then
      $sudo chmod +x "$bin"
      $sudo ln -sf "$bin" "$bin_dir/ios"
    else
      echo "setup: go-ios could not be installed; the agent will run without it" >&2
    fi
  fi
}

case "$(uname -s)" in
  Darwin) setup_macos ;;
  *) setup_debian ;;
esac
