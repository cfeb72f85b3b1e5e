#!/bin/sh
# An application that links libxelu and then Poco's own TLS library (NetSSL on OpenSSL): its OpenSSL
# context and handshake with the cloud stand-in, and an SDK agent session against the same stand-in,
# must both work in one process. Fails while libxelu exports classes under Poco's names (the
# application's Poco::Net::Context would then be the SDK's, of another size: heap corruption).
# usage: netssl_beside_xelu_test.sh BUILD_DIR PROGRAM [RUN_DIR]
. "$(dirname "$0")/../../../samples/run/common.sh"
samples_init "$1" "${3:-}"
PROGRAM=$2
samples_need sim/cloud/cloud_up_sim sdk/libxelu.so.1

# The order that made the application's calls bind to the SDK: libxelu ahead of NetSSL.
needed=$(readelf -d "$PROGRAM" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
case "$needed" in
    *libxelu.so.1*libPocoNetSSL.so*) ;;
    *) samples_fail "$PROGRAM does not load libxelu ahead of libPocoNetSSL: $needed" ;;
esac

samples_tester_cloud
status=0
SAMPLES_TIMEOUT=60 samples_run netssl "$PROGRAM" || status=$?
OUT=$SAMPLES_LOG/netssl.out
[ "$status" -eq 0 ] || samples_fail "the program ended with $status (see $OUT)"
grep -qF "netssl: OpenSSL handshake done, server certificate valid for cloud.test" "$OUT" ||
    samples_fail "the application's own TLS link did not work (see $OUT)"
grep -qF 'XELUTester: answered: {"text":"今天天气怎么样"}' "$OUT" ||
    samples_fail "the SDK's session got no answer (see $OUT)"
samples_finish
