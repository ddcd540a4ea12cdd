#!/usr/bin/env bash
# Makes the examples' daemon identity, a self-signed certificate and its key,
# in build/run/identity (which git ignores) unless it is there already; the
# key is readable by its owner only. Run from the project root.
set -euo pipefail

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

