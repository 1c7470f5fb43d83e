#!/bin/sh
# Runs the localhost listener tests with Debian's own hosts file (::1 beside 127.0.0.1 for
# localhost), whatever this machine's says: over a private mount namespace, in a user namespace so
# that no root is needed. Skipped (77) where the system allows neither.
#   localhost_both_families.sh ACCOUNT_TESTS
set -eu
hosts=$(mktemp)
trap 'rm -f "$hosts"' EXIT
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$hosts"
unshare -r -m true 2>/dev/null || { echo "no private mount namespace here: skipped"; exit 77; }
unshare -r -m sh -c 'mount --bind "$1" /etc/hosts && exec "$2" --gtest_filter="CallbackListener.Localhost*"' \
  sh "$hosts" "$1"
