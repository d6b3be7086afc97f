#!/usr/bin/env bash
# Installs what the build, the agent and the tests need, when it is missing.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  libboost1.81-dev libboost-system1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libplist-dev libssl-dev libcurl4-openssl-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-websockets python3-jwt openssl procps util-linux iproute2
  libimobiledevice-utils ideviceinstaller libusbmuxd-tools usbmuxd libplist-utils
  chromium
)
# npm may come with the machine's own Node.js; Debian's is the fallback.
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

# One dpkg-query for the whole list (one per package took seconds). Unknown packages print
# nothing and make it exit non-zero, which only means they are missing.
installed=" $(dpkg-query -W -f='${Package}:${Status}\n' "${PACKAGES[@]}" 2>/dev/null |
  sed -n 's/:install ok installed$//p' | tr '\n' ' ') "
missing=()
for p in "${PACKAGES[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# go-ios ships a ready-built "ios" for Linux in its npm package.
GOIOS_DIR=/usr/local/lib/zavrik-go-ios
if ! command -v ios >/dev/null 2>&1; then
  echo "setup: installing go-ios"
  case "$(uname -m)" in
    aarch64|arm64) arch=arm64 ;;
    *) arch=amd64 ;;
  esac
  # The agent runs without go-ios (it logs that and goes on), so a failed install only warns.
  if $SUDO mkdir -p "$GOIOS_DIR" &&
     (cd "$GOIOS_DIR" && $SUDO npm install --silent --no-audit --no-fund go-ios@1.2.0 >/dev/null) &&
     bin=$(find "$GOIOS_DIR/node_modules/go-ios/dist" -path "*linux-${arch}*" -name ios -type f | head -n 1) &&
     [ -n "$bin" ]; then
    $SUDO chmod +x "$bin"
    $SUDO ln -sf "$bin" /usr/local/bin/ios
  else
    echo "setup: go-ios could not be installed; the agent will run without it" >&2
  fi
fi
