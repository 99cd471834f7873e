#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds the Debian package
# in a temporary folder, then checks what a user gets: both programs under
# lib/velmora/ (the service under its shipped name), the bin/velmora link,
# the desktop entry and the icon, and a package whose Depends name the
# package of every library the programs link, at the programs' own version,
# with the stop step its prerm runs, and that lintian (or, without it,
# dpkg-deb's view of the same points) finds no error in, and programs that
# allocate from mimalloc. Then the README's removal of that install, after
# cpack ran: the prefix is left empty, nothing outside it is touched, and a
# listed file the package manager owns stays.
# Run as: check_package.sh <build dir> <cmake> <cpack> <shipped service name> <README>
set -euo pipefail
# ldconfig lives in /sbin, which an ordinary account's PATH lacks.
case ":$PATH:" in *:/usr/sbin:*) ;; *) PATH="$PATH:/usr/sbin:/sbin" ;; esac
build=$1 cmake=$2 cpack=$3 shipped=$4 readme=$5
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
# The removal's list names what the install made itself, the link and the entry too.
list=$lib/installed-files
for want in "$prefix/bin/velmora" "$entry" "$lib/velmora" "$lib/uninstall" "$list" "$prefix/bin/" "$lib/"; do
  grep -qxF -- "$want" "$list" || fail "$list does not name $want"
done

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/deb" > "$tmp/cpack.log" || { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$(ls "$tmp"/deb/*.deb)
contents=$(dpkg-deb -c "$deb")
for want in "./usr/lib/velmora/velmora" "./usr/lib/velmora/binaries/$shipped" \
            "./usr/bin/velmora -> ../lib/velmora/velmora" "./usr/share/applications/velmora.desktop" \
            "./usr/share/icons/hicolor/scalable/apps/velmora.svg" "./usr/lib/velmora/stop-services" "./usr/lib/velmora/resources/calibration.flac" \
            "./usr/share/doc/velmora/copyright" "./usr/share/doc/velmora/changelog.gz"; do
  grep -qF -- " $want" <<< "$contents" || fail "package lacks $want"
done
for unwanted in ./usr/lib/velmora/uninstall ./usr/lib/velmora/installed-files; do
  ! grep -qF -- " $unwanted" <<< "$contents" || fail "package holds $unwanted, the removal of a cmake --install"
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

# The README's removal, word for word with the prefix put in, after cpack
# has run (it installs again elsewhere and rewrites the build's manifest).
# A file the package manager owns, listed too, must stay: as root it is
# shielded by a mount of our own for the run, which a removal that tried
# would meet; an ordinary account cannot delete it anyway, nor mount.
removal=$(grep -o '`<prefix>/lib/velmora/uninstall`' "$readme" | head -1 | tr -d '`')
[ -n "$removal" ] || fail "the README names no removal of a cmake --install"
removal=${removal/<prefix>/$prefix}
owned=/usr/share/doc/dpkg/copyright
dpkg-query -S "$owned" > /dev/null || fail "$owned belongs to no package here"
echo "$owned" >> "$list"
command -v strace > /dev/null || fail "strace is needed to see what the removal changes"
touch "$tmp/shield"
set +e
trace=unlink,unlinkat,rmdir,rename,renameat,renameat2,mkdir,mkdirat,symlink,symlinkat,link,linkat
trace=$trace,truncate,chmod,fchmodat,chown,fchownat,open,openat,creat
if [ "$(id -u)" -eq 0 ]; then
  unshare -m sh -c 'mount --make-rprivate / && mount --bind "$1" "$2" &&
    exec strace -f -qq -o "$3" -e trace="$4" "$5"' \
    removal "$tmp/shield" "$owned" "$tmp/removal.trace" "$trace" "$removal" > "$tmp/removal.log" 2>&1
else
  [ ! -w "$owned" ] && [ ! -w "$(dirname "$owned")" ] || fail "this account could delete $owned: run as root"
  strace -f -qq -o "$tmp/removal.trace" -e trace="$trace" "$removal" > "$tmp/removal.log" 2>&1
fi
status=$?
set -e
[ "$status" -eq 1 ] || { cat "$tmp/removal.log"; fail "the removal exited $status, not 1 for the file it left"; }
grep -qF "$owned belongs to an installed package: left in place" "$tmp/removal.log" ||
  { cat "$tmp/removal.log"; fail "the removal did not say it left $owned"; }
[ -z "$(ls -A "$prefix")" ] || fail "the removal left in $prefix: $(cd "$prefix" && find . | tr '\n' ' ')"
[ -f "$owned" ] || fail "the removal took $owned"
# Every call that changes a path, or tries to, names one inside the prefix
# (opens only when they write; /dev/null is where output goes).
changed=$(awk '!/^[0-9]+ +(open|openat)\(/ || /O_WRONLY|O_RDWR|O_CREAT|O_TRUNC/' "$tmp/removal.trace" |
          grep -oE '^[0-9]+ +[a-z0-9_]+\((AT_FDCWD, )?"[^"]*"' | sed 's/.*"\(.*\)"$/\1/' |
          awk -v p="$prefix/" '$0 != "/dev/null" && index($0, p) != 1' || true)
[ -z "$changed" ] || fail "the removal changed paths outside $prefix: $changed"
echo "install and package ok: $(basename "$deb")"
