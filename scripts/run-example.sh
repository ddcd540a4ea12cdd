#!/usr/bin/env bash
# Runs tessalbridged in the foreground on an example configuration, from the
# project root (the examples' paths are relative to it):
#   run-example.sh [RELEASE_DIR] [raw|audio|router]
# raw (the default) is examples/tessalbridged_conf.json, audio is
# examples/tessalbridged_audio_conf.json, router is
# examples/tessalbridged_router_conf.json (a group behind the test router;
# docs/TRYING.md, "Trying a router link by hand"). The daemon's identity is
# made on the first run (scripts/make-example-identity.sh). Ctrl-C stops the
# daemon in order; the script then exits with its exit code.
set -euo pipefail
cd "$(dirname "$0")/.."

release_dir="${1:-build/release}"
example="${2:-raw}"
daemon="$release_dir/bridge/daemon/tessalbridged"
bash scripts/make-example-identity.sh

case "$example" in
raw)
  configuration=examples/tessalbridged_conf.json
  mkdir -p build/run/data
  cat <<EOT
The example bridge b1 joins raw groups gA (receives on 127.0.0.1:47001, sends to :47002) and
gB (receives on :47003, sends to :47004). To watch datagrams cross it, in two more terminals:
  $release_dir/tools/udp-probe/tessal-udp-recv 47004
  $release_dir/tools/udp-probe/tessal-udp-send 127.0.0.1:47001
(and the other way: tessal-udp-recv 47002, tessal-udp-send 127.0.0.1:47003)
EOT
  ;;
audio)
  configuration=examples/tessalbridged_audio_conf.json
  mkdir -p build/run/data-audio
  cat <<EOT
The example audio bridge b1 (one stream per talker) joins audio groups gA (G.711 mu-law 20 ms,
receives on 127.0.0.1:47011, sends to :47012) and gB (Opus 20 ms, receives on :47013, sends to
:47014). To hear a tone cross it, in two more terminals:
  $release_dir/tools/rtp-probe/tessal-rtp-recv 47014 --wav build/run/out.wav
  $release_dir/tools/rtp-probe/tessal-rtp-send 127.0.0.1:47011
(and the other way: tessal-rtp-recv 47012, tessal-rtp-send 127.0.0.1:47013)
EOT
  ;;
router)
  configuration=examples/tessalbridged_router_conf.json
  mkdir -p build/run/data-router
  cat <<EOT
The example bridge b1 joins raw group gL, behind the test router on 127.0.0.1:40123 (start it
as docs/TRYING.md shows, with --pki-dir build/run/router-pki), and raw group gM (receives on
127.0.0.1:47031, sends to :47032). With the router's tap on 127.0.0.1:47033 and its injection
port 47034 feeding stream gL, in two more terminals:
  $release_dir/tools/udp-probe/tessal-udp-recv 47033
  $release_dir/tools/udp-probe/tessal-udp-send 127.0.0.1:47031
(and the other way: tessal-udp-recv 47032, tessal-udp-send 127.0.0.1:47034)
EOT
  ;;
*)
  echo "usage: run-example.sh [RELEASE_DIR] [raw|audio|router]" >&2
  exit 2
  ;;
esac

# Ctrl-C reaches every process of the terminal's foreground group: this shell
# ignores it and lets the daemon stop in order and report how it ended.
trap '' INT
set +e
"$daemon" -cfg:"$configuration"
rc=$?
echo "tessalbridged exited with $rc"
exit $rc
