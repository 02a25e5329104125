#!/usr/bin/env bash
# Makes a WTLS server key pair for the gateway in a program directory: an RSA
# private key as PKCS#8 encrypted with a pass phrase (<name>.key, mode 0600)
# and a self-signed X.509 certificate of it (<name>.crt). An existing pair is
# kept, so every site keeps its own pair once made.
#   make_demo_wtls_identity.sh DIR [NAME]
# NAME defaults to "kavrix", the demonstration pair, whose pass phrase is the
# setting WTLSTrialKeyPassPhrase of DIR/TOLVA.INI (default "Ketrud"). The
# environment variable KAVRIX_WTLS_PASS_PHRASE, when set, gives the pass
# phrase instead (never the command line, where other accounts could read it).
#   KAVRIX_WTLS_KEY_BITS  RSA key size (default 2048)
#   KAVRIX_WTLS_CN        certificate subject common name (default the host name)
set -euo pipefail
dir=${1:?usage: make_demo_wtls_identity.sh DIR [NAME]}
name=${2:-kavrix}
key="$dir/$name.key"
crt="$dir/$name.crt"
if [ -s "$key" ] && [ -s "$crt" ]; then
  exit 0
fi
if [ -z "${KAVRIX_WTLS_PASS_PHRASE+set}" ]; then
  KAVRIX_WTLS_PASS_PHRASE=Ketrud
  if [ -f "$dir/TOLVA.INI" ]; then
    # The first WTLSTrialKeyPassPhrase of section [TOLVA], read as the gateway
    # reads it: names without case, blanks around the value and one pair of
    # quotes removed.
    value=$(awk '
      { sub(/\r$/, "") }
      /^[ \t]*\[/ { s = tolower($0); gsub(/[ \t]/, "", s); in_tolva = (s ~ /^\[tolva\]/); next }
      in_tolva && /=/ {
        k = substr($0, 1, index($0, "=") - 1); gsub(/^[ \t]+|[ \t]+$/, "", k)
        if (tolower(k) == "wtlstrialkeypassphrase") {
          v = substr($0, index($0, "=") + 1); gsub(/^[ \t]+|[ \t]+$/, "", v)
          if (v ~ /^".*"$/ || v ~ /^\047.*\047$/) v = substr(v, 2, length(v) - 2)
          print v; found = 1; exit
        }
      }
      END { if (!found) exit 1 }' "$dir/TOLVA.INI") && KAVRIX_WTLS_PASS_PHRASE=$value
  fi
fi
export KAVRIX_WTLS_PASS_PHRASE
bits=${KAVRIX_WTLS_KEY_BITS:-2048}
cn=${KAVRIX_WTLS_CN:-$(hostname 2>/dev/null || echo kavrix)}
mkdir -p "$dir"
tmp=$(mktemp -d "$dir/.wtls-identity.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
umask 077
openssl genpkey -quiet -algorithm RSA -pkeyopt "rsa_keygen_bits:$bits" \
  -aes-256-cbc -pass env:KAVRIX_WTLS_PASS_PHRASE -out "$tmp/key.pem"
openssl req -new -x509 -key "$tmp/key.pem" -passin env:KAVRIX_WTLS_PASS_PHRASE \
  -subj "/CN=$cn" -days 3650 -sha256 -out "$tmp/crt.pem" 2>/dev/null
chmod 600 "$tmp/key.pem"
chmod 644 "$tmp/crt.pem"
mv -f "$tmp/key.pem" "$key"
mv -f "$tmp/crt.pem" "$crt"
