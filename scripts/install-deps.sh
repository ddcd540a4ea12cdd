#!/usr/bin/env bash
# Installs everything needed to build, test and run tessalbridged on Debian 12.
# Idempotent: a second run only checks what is already there. The OpenSSL
# build (when the machine has no OpenSSL 3.5) runs JOBS compile jobs at a time,
# all processors when JOBS is not set.
set -euo pipefail

OPENSSL_PREFIX="${TESSAL_OPENSSL_PREFIX:-/opt/tessal/openssl}"
OPENSSL_SERIES="3.5"
JOBS="${JOBS:-$(nproc)}"

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates perl dpkg-dev
  nlohmann-json3-dev libsqlite3-dev sqlite3 libevent-dev
  libopus-dev libspeex-dev libspeexdsp-dev libsamplerate0-dev
  libwebrtc-audio-processing-dev libcodec2-dev libbcg729-dev libopencore-amrnb-dev
  libgsm1-dev libasound2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 clang-format tcpdump ccache lld
  clang libclang-rt-14-dev
  espeak-ng
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

installed=$( (dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true) | awk '/install ok installed/{print $1}')
missing=()
for p in "${PACKAGES[@]}"; do
  grep -qx "$p" <<<"$installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# ---------------------------------------------------------------------------
# OpenSSL 3.5 (QUIC client and server, FIPS provider). Debian 12 ships 3.0,
# so build the next release's source package once into a private prefix.
# ---------------------------------------------------------------------------
system_openssl_ok() {
  local v
  v=$(openssl version 2>/dev/null | awk '{print $2}') || return 1
  dpkg --compare-versions "${v%%[a-z-]*}" ge "${OPENSSL_SERIES}.0" && [ -f /usr/lib/x86_64-linux-gnu/ossl-modules/fips.so ]
}

stamp="$OPENSSL_PREFIX/.tessal-openssl-stamp"
if [ -f "$stamp" ] && [ -f "$OPENSSL_PREFIX/lib64/ossl-modules/fips.so" -o -f "$OPENSSL_PREFIX/lib/ossl-modules/fips.so" ]; then
  echo "install-deps: OpenSSL $(cat "$stamp") present in $OPENSSL_PREFIX"
  exit 0
fi
if system_openssl_ok; then
  echo "install-deps: system OpenSSL is recent enough"
  exit 0
fi

work=$(mktemp -d /tmp/tessal-openssl.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The mirror comes from the machine's own apt configuration; the machine's
# source lists are left as they are.
mirror=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  m=$(awk '/^URIs:/{print $2; exit}' "$f")
  case "$m" in *debian.org/debian|*/debian) mirror="$m"; break ;; esac
done
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1=="deb" && $2 !~ /security/ {print ($2 ~ /^\[/ ? $3 : $2); exit}' /etc/apt/sources.list)
fi
if [ -z "$mirror" ]; then
  echo "install-deps: cannot find a Debian mirror in the apt configuration" >&2
  exit 1
fi

mkdir -p "$work/lists/partial"
echo "deb-src $mirror trixie main" > "$work/src.list"
APT_OPTS=(-o "Dir::Etc::sourcelist=$work/src.list" -o "Dir::Etc::sourceparts=/dev/null"
          -o "Dir::State::Lists=$work/lists" -o "APT::Sandbox::User=root")
apt-get "${APT_OPTS[@]}" update -qq
versions=$(apt-cache "${APT_OPTS[@]}" showsrc openssl | awk '/^Version:/{print $2}' | grep "^${OPENSSL_SERIES}\." | sort -rV | uniq)
fetched=""
for v in $versions; do
  if (cd "$work" && apt-get "${APT_OPTS[@]}" source --download-only -qq "openssl=$v" >/dev/null 2>&1); then
    fetched="$v"
    break
  fi
  echo "install-deps: openssl $v is listed but not served, trying the next"
  rm -f "$work"/openssl_*
done
if [ -z "$fetched" ]; then
  echo "install-deps: no OpenSSL ${OPENSSL_SERIES}.x source could be fetched" >&2
  exit 1
fi

upstream="${fetched%%-*}"
tar -C "$work" -xzf "$work/openssl_${upstream}.orig.tar.gz"
src=$(find "$work" -maxdepth 1 -type d -name "openssl-*" | head -1)
echo "install-deps: building OpenSSL $upstream into $OPENSSL_PREFIX with $JOBS jobs (about 15 minutes on 2 cores)"
(
  cd "$src"
  ./Configure --prefix="$OPENSSL_PREFIX" --openssldir="$OPENSSL_PREFIX/ssl" --libdir=lib \
    enable-fips no-docs no-tests shared >"$work/configure.log" 2>&1
  make -j"$JOBS" build_sw >"$work/build.log" 2>&1
  $SUDO make install_sw install_fips >"$work/install.log" 2>&1
) || { echo "install-deps: OpenSSL build failed"; tail -40 "$work"/*.log >&2; exit 1; }
echo "$upstream" | $SUDO tee "$stamp" >/dev/null
echo "install-deps: OpenSSL $upstream installed"
