#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds the Debian package
# in a temporary folder, then checks what a user gets: both programs under
# lib/velmora/ (the service under its shipped name), the bin/velmora link,
# the desktop entry and the icon, and a package whose Depends name the
# package of every library the programs link, at the programs' own version,
# with the stop step its prerm runs, and that lintian (or, without it,
# dpkg-deb's view of the same points) finds no error in, and programs that
# allocate from mimalloc.
# Run as: check_package.sh <build dir> <cmake> <cpack> <shipped service name>
set -euo pipefail
build=$1 cmake=$2 cpack=$3 shipped=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$tmp/prefix
"$cmake" --install "$build" --prefix "$prefix" > "$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }
lib=$prefix/lib/velmora
for f in "$lib/velmora" "$lib/binaries/$shipped"; do
  [ -x "$f" ] || fail "$f is not an installed program"
done
[ -f "$lib/app-config/velmora.conf.json" ] || fail "no app-config under $lib"
[ "$(readlink "$prefix/bin/velmora")" = "../lib/velmora/velmora" ] || fail "bin/velmora is not the link to lib/velmora/velmora"
[ "$(readlink -f "$prefix/bin/velmora")" = "$(readlink -f "$lib/velmora")" ] || fail "bin/velmora does not resolve"
entry=$prefix/share/applications/velmora.desktop
grep -qx "\[Desktop Entry\]" "$entry" || fail "$entry is no desktop entry"
grep -qx "Type=Application" "$entry" || fail "$entry: Type"
grep -qx "Exec=$prefix/bin/velmora" "$entry" || fail "$entry: Exec does not name the installed program"
grep -qx "Icon=velmora" "$entry" || fail "$entry: Icon"
grep -qx "Categories=AudioVideo;Audio;Player;" "$entry" || fail "$entry: Categories"
[ -s "$prefix/share/icons/hicolor/scalable/apps/velmora.svg" ] || fail "no icon"
version=$("$lib/binaries/$shipped" --version 2>/dev/null)
version=${version#velmora-service }
[[ "$version" == *.*.* ]] || fail "installed service answers no version: $version"
[ -x "$lib/stop-services" ] || fail "no stop-services under $lib"
flac -s -t "$lib/resources/calibration.flac" || fail "no playable calibration audio under $lib/resources"

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/deb" > "$tmp/cpack.log" || { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$(ls "$tmp"/deb/*.deb)
contents=$(dpkg-deb -c "$deb")
for want in "./usr/lib/velmora/velmora" "./usr/lib/velmora/binaries/$shipped" \
            "./usr/bin/velmora -> ../lib/velmora/velmora" "./usr/share/applications/velmora.desktop" \
            "./usr/share/icons/hicolor/scalable/apps/velmora.svg" "./usr/lib/velmora/stop-services" "./usr/lib/velmora/resources/calibration.flac" \
            "./usr/share/doc/velmora/copyright" "./usr/share/doc/velmora/changelog.gz"; do
  grep -qF -- " $want" <<< "$contents" || fail "package lacks $want"
done
dpkg-deb -x "$deb" "$tmp/root"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version) is not the programs' $version"
[ "$(dpkg-deb -f "$deb" Recommends)" = "xdg-utils, libglib2.0-bin, iputils-ping" ] || fail "Recommends: $(dpkg-deb -f "$deb" Recommends)"
dpkg-deb -e "$deb" "$tmp/control"
# The packaged prerm, run against a stand-in stop step under a folder of our
# own (the path it names, moved there): a removal runs the step, an upgrade
# leaves the services to the next start.
stand_in=$tmp/stand-in/lib/velmora
mkdir -p "$stand_in"
printf '#!/bin/sh\necho ran >> "%s"\n' "$tmp/stop-ran" > "$stand_in/stop-services"
chmod 755 "$stand_in/stop-services"
sed "s|/usr/lib/velmora/|$stand_in/|g" "$tmp/control/prerm" > "$tmp/prerm"
grep -q "$stand_in/stop-services" "$tmp/prerm" || fail "prerm does not name /usr/lib/velmora/stop-services"
sh "$tmp/prerm" upgrade 11.0.281 || fail "prerm upgrade failed"
[ ! -e "$tmp/stop-ran" ] || fail "prerm upgrade stopped the services"
sh "$tmp/prerm" remove || fail "prerm remove failed"
[ "$(cat "$tmp/stop-ran" 2>/dev/null)" = ran ] || fail "prerm remove did not run stop-services"
if command -v lintian > /dev/null; then
  lintian --fail-on error "$deb" > "$tmp/lintian.log" 2>&1 || { cat "$tmp/lintian.log"; fail "lintian"; }
else
  echo "lintian not installed: dpkg-deb checks only"
  [ "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 1 ] || fail "the description has no long part"
  for program in "$tmp/root/usr/lib/velmora/velmora" "$tmp/root/usr/lib/velmora/binaries/$shipped"; do
    ! readelf -S "$program" | grep -qE ' \.(symtab|debug_info) ' || fail "$(basename "$program") is not stripped"
  done
fi
grep -qx "Exec=/usr/bin/velmora" "$tmp/root/usr/share/applications/velmora.desktop" || fail "packaged entry: Exec"
depends=", $(dpkg-deb -f "$deb" Depends), "
cache=$(ldconfig -p)
for program in "$tmp/root/usr/lib/velmora/velmora" "$tmp/root/usr/lib/velmora/binaries/$shipped"; do
  for needed in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(awk -v l="$needed" '$1 == l { print $NF; exit }' <<< "$cache")
    [ -n "$path" ] || fail "$needed not found on this machine"
    pkg=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -1 | cut -d: -f1) || true
    [ -n "$pkg" ] || pkg=$(dpkg -S "$path" | head -1 | cut -d: -f1)
    [[ "$depends" == *", $pkg, "* ]] || fail "$(basename "$program") links $needed from $pkg, which Depends does not name"
  done
done
# Both programs allocate from mimalloc: it is loaded (its start-up line under
# MIMALLOC_VERBOSE) and is named before libc, so its malloc is the one bound.
for program in "$lib/velmora" "$lib/binaries/$shipped"; do
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  [[ " $needed" == *" libmimalloc.so.2 "*" libc.so.6 "* ]] || fail "$(basename "$program") does not link mimalloc before libc: $needed"
  started=$(MIMALLOC_VERBOSE=1 "$program" --version 2>&1 >/dev/null)
  grep -q '^mimalloc: process init' <<< "$started" || fail "$(basename "$program") does not start mimalloc"
done
echo "install and package ok: $(basename "$deb")"
