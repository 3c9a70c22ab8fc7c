#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds the Debian package, then checks that both
# hold the binary and the manual page, that the package names its runtime dependency, and that
# the manual page renders without warnings.
#   package_test.sh BUILD_DIR VERSION
set -euo pipefail
build="$1"
version="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
test -x "$scratch/prefix/bin/kelvaro"
test -f "$scratch/prefix/share/man/man1/kelvaro.1.gz"

warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$scratch/prefix/share/man/man1/kelvaro.1.gz" 2>&1 >/dev/null)"
if [ -n "$warnings" ]; then echo "manual page warnings: $warnings"; exit 1; fi
LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$scratch/prefix/share/man/man1/kelvaro.1.gz" | grep -q "EXIT STATUS"

(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
deb="$scratch/package/kelvaro_${version}_amd64.deb"
test -f "$deb" || { echo "missing $deb"; ls "$scratch/package"; exit 1; }
test "$(dpkg-deb -f "$deb" Package)" = kelvaro
test "$(dpkg-deb -f "$deb" Version)" = "$version"
dpkg-deb -f "$deb" Depends | grep -q "libdeflate0"
contents="$(dpkg-deb -c "$deb")"
grep -q '\./usr/bin/kelvaro$' <<<"$contents"
grep -q '\./usr/share/man/man1/kelvaro.1.gz$' <<<"$contents"
echo "package $deb checked"
