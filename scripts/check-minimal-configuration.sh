#!/usr/bin/env bash
# Follows "A configuration that runs" of docs/CONFIGURATION.md as written,
# unattended, and fails when it does not work as the text says. The blocks
# after the marker lines "<!-- minimal: NAME -->" are taken from the document
# itself: the openssl command (identity), the two files
# (tessalbridged_conf.json, bridging.json) and the start command (run). In an
# empty directory the command makes the identity, the files are saved, and the
# daemon is started on them; then datagrams must cross the bridge both ways,
# the instance-lock file must name the daemon's pid as the document says, and
# SIGINT must stop the daemon in order, with no error logged.
#
#   check-minimal-configuration.sh [BUILD_DIR]     (default build/release)
#
# Needs root: it runs in a private network namespace of its own (unshare -n),
# so the host's ports are left alone; its temporary directory (TMPDIR) is a
# scratch one, which holds the daemon's instance lock and engine files. Exits
# 77 when it cannot make the namespace (ctest counts that as skipped).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" 2>/dev/null && pwd) || { echo "no build directory ${1:-build/release}" >&2; exit 1; }
document="$root/docs/CONFIGURATION.md"

. "$root/scripts/namespace-check.sh"
check_begin check-minimal-configuration "$0" "$build" KILL

# The indented block after "<!-- minimal: $1 -->", without its indentation:
# the lines from the first indented one up to the first line that is neither
# blank nor indented, trailing blank lines dropped.
block() {
  awk -v marker="<!-- minimal: $1 -->" '
    $0 == marker { found = 1; next }
    found == 1 && /^    / { found = 2 }
    found == 2 {
      if ($0 != "" && $0 !~ /^    /) { exit }
      sub(/^    /, ""); lines[++n] = $0
    }
    END { while (n > 0 && lines[n] == "") n--; for (i = 1; i <= n; i++) print lines[i] }' "$document"
}
for name in identity tessalbridged_conf.json bridging.json run; do
  [ -n "$(block "$name")" ] || fail "docs/CONFIGURATION.md has no block marked <!-- minimal: $name -->"
done

# The programs the commands name: the daemon and the probe tools of this
# build, and an openssl tool (the system's, else the one built for the project, which needs its
# libraries and, having no configuration file of its own, an empty one).
mkdir -p "$work/bin" "$work/tmp" "$work/run"
ln -s "$build/bridge/daemon/tessalbridged" "$work/bin/tessalbridged"
ln -s "$build/tools/udp-probe/tessal-udp-recv" "$build/tools/udp-probe/tessal-udp-send" "$work/bin/"
if ! command -v openssl >/dev/null; then
  [ -x /opt/tessal/openssl/bin/openssl ] || fail "no openssl tool"
  printf '#!/bin/sh\nOPENSSL_CONF=/dev/null LD_LIBRARY_PATH=/opt/tessal/openssl/lib exec /opt/tessal/openssl/bin/openssl "$@"\n' \
    >"$work/bin/openssl"
  chmod +x "$work/bin/openssl"
fi
export PATH="$work/bin:$PATH"
export TMPDIR="$work/tmp"
export TESSAL_LOG_USE_COLORS=n
unset TMP TEMP

cd "$work/run"
echo "minimal configuration of docs/CONFIGURATION.md"
bash -c "$(block identity)" >"$work/identity.log" 2>&1 || fail "the identity command failed: $(block identity)"
[ -s identity.crt ] && [ -s identity.key ] || fail "the identity command made no identity.crt and identity.key"
[ "$(stat -c %a identity.key)" = 600 ] || fail "identity.key has mode $(stat -c %a identity.key)"
block tessalbridged_conf.json >tessalbridged_conf.json
block bridging.json >bridging.json

# The start command, with nothing added: its process is the daemon itself.
bash -c "exec $(block run)" >"$work/daemon.log" 2>&1 &
daemon=$!
pids+=("$daemon")

wait_for_line 120 "$work/daemon.log" "reached non-interactive running state" "$daemon"

# The ports the document names: what reaches one group's rx leaves on the
# other's tx (the probe tools of this build, on PATH).
grep -qF '"port": 47051' bridging.json && grep -qF '"port": 47054' bridging.json ||
  fail "the bridging file no longer uses the ports this check sends to"
crossing "gA-to-gB" "tessal-udp-recv 47054" "tessal-udp-send 127.0.0.1:47051" "$daemon"
crossing "gB-to-gA" "tessal-udp-recv 47052" "tessal-udp-send 127.0.0.1:47053" "$daemon"

# The instance lock of "The process and its signals".
hash=$(sed -n 's/.*configuration hash: \([0-9A-F]\{64\}\).*/\1/p' "$work/daemon.log" | head -1)
[ -n "$hash" ] || fail "the daemon logged no configuration hash"
lock="$TMPDIR/keltosys/instance-locks/ZVK_JQZ-$hash.lock"
[ -f "$lock" ] || fail "no instance-lock file $lock"
locked_pid=$(sed 's/.*"pid":\([0-9]*\).*/\1/' "$lock")
[ "$locked_pid" = "$daemon" ] || fail "the lock file names pid '$locked_pid', the daemon is $daemon"
echo "  the instance-lock file names the daemon's pid"

# Ctrl-C: the orderly stop.
kill -INT "$daemon"
rc=0
wait "$daemon" || rc=$?
[ $rc -eq 0 ] || fail "the daemon exited with $rc after SIGINT"
if grep -E " [EF]/" "$work/daemon.log" >"$work/errors.log"; then
  fail "the daemon logged errors: $(head -3 "$work/errors.log")"
fi
echo "  the daemon stopped in order"
