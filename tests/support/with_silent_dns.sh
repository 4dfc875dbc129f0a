#!/usr/bin/env bash
# Runs a command in network and mount namespaces of its own, where the system resolver asks only
# 127.0.0.1 port 53 and the loopback device is the only network: a test binds that port itself
# and never answers, as a DNS server that has gone silent. QUILLORIN_TEST_SILENT_DNS tells the
# test that it runs so; without the rights to make the namespaces (not root, no unshare or ip),
# the command runs as it is and such a test skips.
#   with_silent_dns.sh COMMAND...
set -euo pipefail
if [ "${QUILLORIN_IN_SILENT_DNS:-}" = 1 ]; then
  unset QUILLORIN_IN_SILENT_DNS
  ip link set lo up
  conf="$(mktemp)"
  printf 'nameserver 127.0.0.1\noptions timeout:5 attempts:2\n' >"$conf"
  mount --bind "$conf" /etc/resolv.conf
  rm -f "$conf"
  export QUILLORIN_TEST_SILENT_DNS=1
  exec "$@"
fi
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
  unshare --net --mount true 2>/dev/null; then
  exec env QUILLORIN_IN_SILENT_DNS=1 unshare --net --mount "$0" "$@"
fi
exec "$@"
