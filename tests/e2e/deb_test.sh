#!/usr/bin/env bash
# The Debian package holds the binary and its man page where dpkg puts them,
# and the binary runs from the unpacked tree.
# Usage: deb_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2

if ! command -v dpkg-deb >/dev/null; then
  echo "skipped: no dpkg-deb"
  exit 77
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pondrik-deb-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

(cd "$build" && cpack -G DEB) >"$tmp/cpack.log" 2>&1 || {
  cat "$tmp/cpack.log"
  fail "cpack failed"
}
deb=$build/pondrik_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $deb"

[ "$(dpkg-deb -f "$deb" Package)" = pondrik ] || fail "wrong Package"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "wrong Version"
dpkg-deb -f "$deb" Depends | grep -qw git || fail "does not depend on git"

dpkg-deb -c "$deb" | awk '{print $1, $NF}' >"$tmp/contents"
grep -qx -- '-rwxr-xr-x ./usr/bin/pondrik' "$tmp/contents" || fail "no executable /usr/bin/pondrik"
grep -qx -- '-rw-r--r-- ./usr/share/man/man1/pondrik.1.gz' "$tmp/contents" || fail "no man page"
grep -qx -- '-rw-r--r-- ./usr/share/pondrik/warm_server.py' "$tmp/contents" ||
  fail "no tool server at /usr/share/pondrik"

dpkg-deb -x "$deb" "$tmp/root"
[ "$("$tmp/root/usr/bin/pondrik" --version)" = "pondrik $version" ] || fail "wrong --version"
man=$tmp/root/usr/share/man/man1/pondrik.1.gz
gzip -t "$man" || fail "the man page is not gzip"
# Made from the help: its title, the version and every subcommand.
zcat "$man" >"$tmp/man"
grep -q '^\.TH PONDRIK "1"' "$tmp/man" || fail "no man page title"
grep -q "pondrik $version" "$tmp/man" || fail "no version in the man page"
for sub in run install uninstall stats guide migrate warm; do
  grep -qw "$sub" "$tmp/man" || fail "the man page does not mention $sub"
done
echo "deb: $(basename "$deb") holds the binary and its man page"
