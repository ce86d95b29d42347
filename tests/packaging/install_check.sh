#!/usr/bin/env bash
# Installs the build into a scratch root and builds the .deb; checks what an operator's machine gets.
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "install check: $*" >&2; exit 1; }

DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null
for f in usr/bin/kestrum usr/bin/kestrum-img usr/libexec/kestrum/kestrum-sheet-reader usr/libexec/kestrum/kestrum-script-host; do
  [ -x "$root/$f" ] || fail "$f not installed"
done
# Only the group that may use the drives may run the station (the capability goes to this file).
[ "$(stat -c %a "$root/usr/bin/kestrum")" = 750 ] || fail "usr/bin/kestrum is $(stat -c %a "$root/usr/bin/kestrum"), not 750"
[ "$(stat -c %a "$root/usr/bin/kestrum-img")" = 755 ] || fail "usr/bin/kestrum-img is not 755"
desktop-file-validate "$root/usr/share/applications/kestrum.desktop" || fail "desktop entry rejected"
rules="$root/usr/lib/udev/rules.d/70-kestrum.rules"
[ -f "$rules" ] || fail "no udev rule"
# Every controller of the list gets the three node rules, each keeping the desktop away from the block nodes.
while read -r id; do
  vid=${id%%:*}; pid=${id##*:}
  for subsystem in usb block scsi_generic; do
    grep -q "SUBSYSTEM==\"$subsystem\".*\"${vid,,}\".*\"${pid,,}\".*GROUP=\"kestrum\"" "$rules" ||
      fail "no $subsystem rule for $id"
  done
  grep -q "SUBSYSTEM==\"block\".*${vid,,}.*UDISKS_IGNORE}=\"1\"" "$rules" || fail "block nodes of $id may be automounted"
done < <(grep -E '^[0-9A-Fa-f]{4}:[0-9A-Fa-f]{4}' "$(dirname "$0")/../../packaging/controllers.txt" | cut -d' ' -f1)
# Rule lines are key-op-value pairs only: no stray text that udev would skip with a warning.
while IFS= read -r line; do
  [[ -z $line || $line == \#* ]] && continue
  rest=$(sed -E 's/(, )?[A-Z_]+(\{[A-Za-z_]+\})?(==|!=|=|\+=|:=)"[^"]*"//g' <<<"$line")
  [ -z "$rest" ] || fail "malformed rule text: $rest"
done < "$rules"

(cd "$build" && cpack -G DEB >/dev/null) || fail "cpack failed"
deb=$(ls "$build"/kestrum_*.deb | head -1)
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/kestrum ./usr/bin/kestrum-img ./usr/libexec/kestrum/kestrum-sheet-reader ./usr/libexec/kestrum/kestrum-script-host \
         ./usr/lib/udev/rules.d/70-kestrum.rules ./usr/share/applications/kestrum.desktop; do
  grep -q " $f\$" <<<"$contents" || fail "$f missing from the package"
done
grep -q '^-rwxr-x--- root/root .* ./usr/bin/kestrum$' <<<"$contents" || fail "the package's kestrum is not rwxr-x--- root/root"
dpkg-deb -I "$deb" postinst >/dev/null || fail "the package has no postinst"
# The postinst, run against the staged files with the system's tools stubbed: the group owns the
# binary, only it may run it, and the capability comes after the chown (which would clear it).
stubs="$root/stubs"
mkdir -p "$stubs"
for tool in getent addgroup groupadd chown chmod setcap udevadm; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$tool" "$root" > "$stubs/$tool"
  chmod +x "$stubs/$tool"
done
dpkg-deb -I "$deb" postinst > "$root/postinst"
DPKG_ROOT="$root" PATH="$stubs:/usr/bin:/bin" sh "$root/postinst" configure || fail "postinst failed"
expected="chown root:kestrum $root/usr/bin/kestrum
chmod 0750 $root/usr/bin/kestrum
setcap cap_sys_rawio+ep $root/usr/bin/kestrum"
got=$(grep -E '^(chown|chmod|setcap) ' "$root/calls")
[ "$got" = "$expected" ] || fail "postinst gave: $got"
dpkg-deb -f "$deb" Depends | grep -q liblua5.3-0 || fail "package dependencies missing"
dpkg-deb -f "$deb" Depends | grep -q libcap2-bin || fail "setcap is not a dependency"
dpkg-deb -f "$deb" Depends | grep -q qt6-translations-l10n || fail "Qt's translations are not a dependency"
echo "1 passed, 0 failed"
