#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds the Debian package, then checks that both
# hold the binary and the manual page, that the package names its runtime dependency and the
# architecture of the binary inside it, that it ships the machine-readable copyright file, that
# lintian finds no error and hardening-check passes on the packaged binary, and that the manual
# page renders without warnings.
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

# The architecture the package must say, from the binary's own ELF header.
machine="$(LC_ALL=C readelf -h "$scratch/prefix/bin/kelvaro" | sed -n 's/^ *Machine: *//p')"
case "$machine" in
  *X86-64) arch=amd64 ;;
  AArch64) arch=arm64 ;;
  "IBM S/390") arch=s390x ;;
  *) echo "no Debian architecture known here for machine '$machine'"; exit 1 ;;
esac

(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
deb="$scratch/package/kelvaro_${version}_${arch}.deb"
test -f "$deb" || { echo "missing $deb"; ls "$scratch/package"; exit 1; }
test "$(dpkg-deb -f "$deb" Package)" = kelvaro
test "$(dpkg-deb -f "$deb" Version)" = "$version"
test "$(dpkg-deb -f "$deb" Architecture)" = "$arch"
dpkg-deb -f "$deb" Depends | grep -q "libdeflate0"
contents="$(dpkg-deb -c "$deb")"
for f in usr/bin/kelvaro usr/share/man/man1/kelvaro.1.gz usr/share/doc/kelvaro/copyright \
  usr/share/doc/kelvaro/changelog.gz; do
  grep -q "\./$f\$" <<<"$contents" || { echo "missing $f in $deb"; exit 1; }
done

# The copyright file shipped is the source's own, in Debian's machine-readable format.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/kelvaro/copyright >"$scratch/copyright"
cmp "$scratch/copyright" "$(dirname "$0")/../debian/copyright"
head -n 1 "$scratch/copyright" |
  grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"

# As Debian checks its own packages: no lintian error, the binary stripped and hardened.
lintian --fail-on error --tag-display-limit 0 "$deb"
dpkg-deb -x "$deb" "$scratch/unpacked"
# Control-flow protection (CET) is x86's and hardening-check knows no other; on x86 it cannot
# see it either, since Debian 12's own start files (Scrt1.o, crti.o, crtn.o) carry no CET
# marking and so no binary linked with them does. Every object of ours must have it.
hardening-check --nocfprotection "$scratch/unpacked/usr/bin/kelvaro"
if [ "$arch" = amd64 ]; then
  for lib in "$build"/*/libkelvaro_*.a; do
    objects="$(ar t "$lib" | wc -l)"
    marked="$(LC_ALL=C readelf -n "$lib" | grep -c 'x86 feature: IBT, SHSTK' || true)"
    [ "$objects" -eq "$marked" ] || { echo "$lib: $marked of $objects objects with CET"; exit 1; }
  done
fi
echo "package $deb checked"
