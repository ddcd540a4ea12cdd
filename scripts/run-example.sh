#!/usr/bin/env bash
# Runs tessalbridged in the foreground on examples/tessalbridged_conf.json, from
# the project root (the example's paths are relative to it). The daemon's
# identity is made on the first run (scripts/make-example-identity.sh).
# Ctrl-C stops the daemon in order; the script then exits with its exit code.
set -euo pipefail
cd "$(dirname "$0")/.."

release_dir="${1:-build/release}"
daemon="$release_dir/bridge/daemon/tessalbridged"
bash scripts/make-example-identity.sh
mkdir -p build/run/data

cat <<EOT
The example bridge b1 joins raw groups gA (receives on 127.0.0.1:47001, sends to :47002) and
gB (receives on :47003, sends to :47004). To watch datagrams cross it, in two more terminals:
  $release_dir/tools/udp-probe/tessal-udp-recv 47004
  $release_dir/tools/udp-probe/tessal-udp-send 127.0.0.1:47001
(and the other way: tessal-udp-recv 47002, tessal-udp-send 127.0.0.1:47003)
EOT

# Ctrl-C reaches every process of the terminal's foreground group: this shell
# ignores it and lets the daemon stop in order and report how it ended.
trap '' INT
set +e
"$daemon" -cfg:examples/tessalbridged_conf.json
rc=$?
echo "tessalbridged exited with $rc"
exit $rc
