#!/usr/bin/env bash
# Follows two walk-throughs of docs/TRYING.md as written, unattended, and fails
# when either does not work as the text says:
#   "Trying a router link by hand": the test router, the router example daemon,
#   datagrams both ways across the link, the router stopped and started again
#   with the same command, datagrams both ways again, the daemon stopped;
#   "A signed recording": the example program, then the openssl check of the
#   recording it leaves.
# Every command it runs must stand in docs/TRYING.md as it is run here (the
# options it adds for an unattended run come after the documented text), and
# so must every probe command the banners of scripts/run-example.sh print.
#
#   check-walkthroughs.sh [BUILD_DIR]     (default build/release)
#
# Needs root: it runs in a private network namespace of its own (unshare -n),
# in a scratch copy of examples/ and scripts/ whose build/release is BUILD_DIR,
# so the tree's build/run and the host's ports are left alone. Exits 77 when
# it cannot make the namespace (ctest counts that as skipped).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" 2>/dev/null && pwd) || { echo "no build directory ${1:-build/release}" >&2; exit 1; }

. "$root/scripts/namespace-check.sh"
check_begin check-walkthroughs "$0" "$build" TERM
cp -r "$root/examples" "$root/scripts" "$work/"
mkdir -p "$work/build"
ln -s "$build" "$work/build/release"
cd "$work"

# docs/TRYING.md with its indented command lines as they would be typed: the
# continuation lines joined, blanks collapsed, trailing comments dropped.
documented_lines=$(awk '
  /^    / { line = line $0; if (line ~ /\\$/) { sub(/\\$/, "", line); next } }
  { gsub(/[ \t]+/, " ", line); sub(/^ /, "", line); sub(/ +# .*$/, "", line); sub(/ $/, "", line);
    if (line != "") print line; line = "" }' "$root/docs/TRYING.md")

# Fails unless docs/TRYING.md shows the command as it is given.
documented() {
  grep -qxF -- "$1" <<<"$documented_lines" || fail "docs/TRYING.md does not show the command: $1"
}

# The pid of a child process of $1 (read from /proc: the parent pid is the
# second field after the command's closing parenthesis).
child_of() {
  local stat text fields
  for stat in /proc/[0-9]*/stat; do
    text=$(cat "$stat" 2>/dev/null) || continue
    read -r -a fields <<<"${text##*) }"
    if [ "${fields[1]}" = "$1" ]; then
      echo "${text%% *}"
      return
    fi
  done
}

# A datagram stream of the walk-through, with the receiver and the sender
# as documented.
documented_crossing() {
  documented "$1"
  documented "$2"
  crossing "$3" "$1" "$2"
}

# The probe commands the banners of run-example.sh print (its release
# directory being build/release).
while read -r banner_command; do
  documented "${banner_command//\$release_dir/build/release}"
done < <(sed -n 's/^  \(\$release_dir\/tools\/.*\)$/\1/p' scripts/run-example.sh)

router_command="build/release/tools/testrouter/tessal-testrouter --pki-dir build/run/router-pki --tls-port 40123 --wss-port 40124 --quic-port 40125 --udp-port 40126 --mode tap --tap 127.0.0.1:47033 --inject 47034:gL"
documented "$router_command"
start_router() {
  $router_command >"$work/router-$1.log" 2>&1 &
  router=$!
  pids+=("$router")
  wait_for_line 60 "$work/router-$1.log" "Ctrl-C stops it."
}

echo "router link walk-through"
start_router 1
grep -q "ca.crt (made now)" "$work/router-1.log" || fail "the first start did not make the test CA"
for key in build/run/router-pki/*.key; do
  [ "$(stat -c %a "$key")" = 600 ] || fail "$key has mode $(stat -c %a "$key")"
done
# The sixteen files docs/TRYING.md lists.
pki_files=$(cd build/run/router-pki && LC_ALL=C ls | tr '\n' ' ')
expected_pki=$(for name in ca client server server-expired server-other-name server-self-signed server-unknown-ca \
  unknown-ca; do echo "$name.crt"; echo "$name.key"; done | LC_ALL=C sort | tr '\n' ' ')
[ "$pki_files" = "$expected_pki" ] || fail "build/run/router-pki holds $pki_files"
ca=$(sha256sum build/run/router-pki/ca.crt)

documented "scripts/run-example.sh build/release router"
scripts/run-example.sh build/release router >"$work/daemon.log" 2>&1 &
daemon_script=$!
pids+=("$daemon_script")
documented_crossing "build/release/tools/udp-probe/tessal-udp-recv 47033" \
  "build/release/tools/udp-probe/tessal-udp-send 127.0.0.1:47031" "into-router"
documented_crossing "build/release/tools/udp-probe/tessal-udp-recv 47032" \
  "build/release/tools/udp-probe/tessal-udp-send 127.0.0.1:47034" "out-of-router"

# Ctrl-C on the router (SIGTERM here: a background job ignores SIGINT; the
# router takes both alike), then the same command again.
kill -TERM "$router"
wait "$router" || fail "the router did not stop cleanly"
start_router 2
grep -q "ca.crt (kept from an earlier start)" "$work/router-2.log" || fail "the restart did not keep the test CA"
[ "$(sha256sum build/run/router-pki/ca.crt)" = "$ca" ] || fail "the restart changed ca.crt"
documented_crossing "build/release/tools/udp-probe/tessal-udp-recv 47033" \
  "build/release/tools/udp-probe/tessal-udp-send 127.0.0.1:47031" "into-router-again"
documented_crossing "build/release/tools/udp-probe/tessal-udp-recv 47032" \
  "build/release/tools/udp-probe/tessal-udp-send 127.0.0.1:47034" "out-of-router-again"

# Ctrl-C on the daemon: run-example.sh ignores it and reports the exit code.
daemon=$(child_of "$daemon_script")
[ -n "$daemon" ] || fail "no daemon under run-example.sh"
kill -INT "$daemon"
wait "$daemon_script" || fail "the daemon did not stop in order"
grep -q "tessalbridged exited with 0" "$work/daemon.log" || fail "the daemon's exit was not reported as 0"
# No error but the link's failed attempts while the router was away.
if grep -E " [EF]/" "$work/daemon.log" | grep -v "socket exception to tcp://127.0.0.1:40123" >"$work/errors.log"; then
  fail "the daemon logged errors: $(head -3 "$work/errors.log")"
fi
echo "  the daemon stopped in order"

echo "signed recording walk-through"
bash scripts/make-example-identity.sh >/dev/null
example="build/release/examples/signed-recording/tessal-signed-recording-example build/run/recording build/run/identity/tessalbridged.crt build/run/identity/tessalbridged.key"
documented "$example"
$example >"$work/recording.log" 2>&1 || fail "the example failed"
grep -q "^signed recording: " "$work/recording.log" || fail "the example named no recording"
documented "scripts/check-signed-recording.sh build/run/recording/timelines/rec/*.wav"
scripts/check-signed-recording.sh build/run/recording/timelines/rec/*.wav >"$work/check.log" 2>&1 ||
  fail "the openssl check failed: $(cat "$work/check.log")"
grep -q "^Verified OK" "$work/check.log" || fail "openssl did not say Verified OK"
echo "  the recording verifies with openssl"
# The signer's SHA-1 fingerprint as the example and as openssl print it.
example_sha1=$(sed -n 's/^signer certificate SHA-1 fingerprint: //p' "$work/recording.log")
openssl_sha1=$(sed -n 's/^sha1 Fingerprint=//p' "$work/check.log")
[ -n "$example_sha1" ] && [ "$example_sha1" = "$openssl_sha1" ] ||
  fail "the example's SHA-1 fingerprint '$example_sha1' is not openssl's '$openssl_sha1'"
echo "  the example and openssl print the same SHA-1 fingerprint"
