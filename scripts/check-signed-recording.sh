#!/usr/bin/env bash
# Checks a signed recording (a RIFF/WAVE file with a "cert" and a "sig "
# chunk, as group timelines write them) with the openssl tool alone:
#   check-signed-recording.sh FILE.wav...
# The "cert" chunk holds the signer's certificate (PEM), the "sig " chunk the
# signature as hex text; the signature is SHA-256 with the certificate's key
# over the file's bytes from offset 8 (after "RIFF" and its size) up to the
# "sig " chunk. Prints, for each file, the certificate's subject and its
# SHA-1 and SHA-256 fingerprints (openssl names the digest: "sha1 Fingerprint=",
# "sha256 Fingerprint="; the engine's certificate descriptors carry the SHA-1
# one), then openssl's "Verified OK"; exits 0 when every signature holds. That proves the file unchanged since the holder of that
# certificate's key signed it; whether the certificate is one to trust is
# the reader's to judge.
set -euo pipefail

[ $# -gt 0 ] || { echo "usage: check-signed-recording.sh FILE.wav..." >&2; exit 2; }
openssl=(openssl)
# The tool built with the project's OpenSSL needs its own libraries.
[ -x /opt/tessal/openssl/bin/openssl ] && openssl=(env LD_LIBRARY_PATH=/opt/tessal/openssl/lib /opt/tessal/openssl/bin/openssl)
work=$(mktemp -d /tmp/tessal-recording-check.XXXXXX)
trap 'rm -rf "$work"' EXIT

check() {
  local file="$1" size offset code length cert_at="" cert_size="" sig_at="" sig_size=""
  echo "$file:"
  # The chunks after "RIFF", the size and "WAVE": a four-character code, a
  # little-endian 32-bit size (odd contents are padded to it), the contents.
  size=$(stat -c %s "$file")
  offset=12
  while [ $((offset + 8)) -le "$size" ]; do
    code=$(dd if="$file" bs=1 skip="$offset" count=4 2>/dev/null)
    length=$(od -An -tu4 -j $((offset + 4)) -N4 --endian=little "$file" | tr -d ' ')
    case "$code" in
      cert) cert_at=$((offset + 8)); cert_size=$length ;;
      "sig ") sig_at=$offset; sig_size=$length ;;
    esac
    offset=$((offset + 8 + length))
  done
  if [ -z "$cert_at" ] || [ -z "$sig_at" ]; then
    echo "$file: no cert or sig chunk (not a signed recording)" >&2
    return 1
  fi

  # The certificate and its public key; the signature from hex to bytes; the
  # signed bytes.
  tail -c +$((cert_at + 1)) "$file" | head -c "$cert_size" | tr -d '\0' >"$work/cert.pem"
  "${openssl[@]}" x509 -in "$work/cert.pem" -noout -subject -fingerprint -sha1
  "${openssl[@]}" x509 -in "$work/cert.pem" -noout -fingerprint -sha256
  "${openssl[@]}" x509 -in "$work/cert.pem" -pubkey -noout >"$work/key.pem"
  tail -c +$((sig_at + 9)) "$file" | head -c "$sig_size" | tr -d '\0' | perl -ne 'print pack("H*", $_)' >"$work/sig.bin"
  tail -c +9 "$file" | head -c $((sig_at - 8)) >"$work/signed.bin"
  "${openssl[@]}" dgst -sha256 -verify "$work/key.pem" -signature "$work/sig.bin" "$work/signed.bin"
}

rc=0
for file in "$@"; do
  check "$file" || rc=1
done
exit $rc
