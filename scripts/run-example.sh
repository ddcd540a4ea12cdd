#!/usr/bin/env bash
# Runs tessalbridged in the foreground on examples/tessalbridged_conf.json, from
# the project root (the example's paths are relative to it). The daemon's
# identity, a self-signed certificate and its key, is made on the first run in
# build/run/identity, which git ignores; the key is readable by its owner only.
# Ctrl-C stops the daemon in order; the script then exits with its exit code.
set -euo pipefail
cd "$(dirname "$0")/.."

release_dir="${1:-build/release}"
daemon="$release_dir/bridge/daemon/tessalbridged"
identity=build/run/identity
# The tool built with the project's OpenSSL needs its own libraries.
openssl=(env LD_LIBRARY_PATH=/opt/tessal/openssl/lib /opt/tessal/openssl/bin/openssl)
[ -x /opt/tessal/openssl/bin/openssl ] || openssl=(openssl)

if [ ! -s "$identity/tessalbridged.key" ] || [ ! -s "$identity/tessalbridged.crt" ]; then
  mkdir -p "$identity"
  chmod 700 "$identity"
  (
    umask 077
    printf '[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = tessalbridged-example\n' >"$identity/req.cnf"
    "${openssl[@]}" req -config "$identity/req.cnf" -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
      -nodes -days 3650 -keyout "$identity/tessalbridged.key" -out "$identity/tessalbridged.crt"
  )
  chmod 600 "$identity/tessalbridged.key"
  echo "made the example identity in $identity"
fi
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
