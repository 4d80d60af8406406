#!/usr/bin/env bash
# Installs the Debian package on this machine, checks what it installed and
# runs it, then purges it: run.sh BUILD_DIR CLI_TESTS.
#
# Needs root (dpkg -i); without it the test is skipped (status 77). The
# machine is left as it was found, also when a step fails: the package is
# purged and the relay's system user, if the package made it, removed.
set -euo pipefail
build=$(realpath "$1")
cli_tests=$(realpath "$2")
pkg=morvek-remote
user=morvek-relay

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing a package needs root"
  exit 77
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb="$build/${pkg}_${version}_${arch}.deb"
ddeb="$build/${pkg}-dbgsym_${version}_${arch}.ddeb"
[ -f "$deb" ] || { echo "no package $deb: cmake --build $build --target package"; exit 1; }

installed() { dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; }
# A package left by an interrupted run is not this run's to keep.
if dpkg-query -W "$pkg" >/dev/null 2>&1; then dpkg --purge "$pkg" >/dev/null; fi
had_user=no
getent passwd "$user" >/dev/null && had_user=yes
cleanup() {
  if dpkg-query -W "$pkg" >/dev/null 2>&1; then dpkg --purge "$pkg" >/dev/null 2>&1 || true; fi
  if [ "$had_user" = no ] && getent passwd "$user" >/dev/null; then
    deluser --system --quiet "$user" >/dev/null 2>&1 || true
    getent group "$user" >/dev/null && delgroup --system --quiet "$user" >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

echo "== control"
dpkg-deb -f "$deb" Package Version Depends Recommends
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libturbojpeg0 libx11-6 libc6 libstdc++6; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
! grep -Eq 'webkit|gtk' <<<"$depends" || fail "Depends names desktop libraries: $depends"
grep -q 'libwebkit2gtk-4.1-0' <<<"$(dpkg-deb -f "$deb" Recommends)" || fail "Recommends lacks WebKitGTK"

echo "== lintian"
lintian --tag-display-limit 0 "$deb" | tee "$build/lintian.txt" || true
! grep -q '^E: ' "$build/lintian.txt" || fail "lintian reports errors"

echo "== install"
dpkg -i "$deb"
installed || fail "not installed"
dpkg -L "$pkg" | sort >"$build/package-files.txt"
for f in /usr/bin/morvek /usr/share/applications/morvek-remote.desktop \
         /usr/share/icons/hicolor/48x48/apps/morvek-remote.png \
         /usr/share/icons/hicolor/256x256/apps/morvek-remote.png \
         /usr/share/man/man1/morvek.1.gz /lib/systemd/system/morvek-relay.service \
         /usr/share/doc/morvek-remote/copyright /usr/share/doc/morvek-remote/changelog.gz; do
  [ -f "$f" ] || fail "missing $f"
done
file -b /usr/bin/morvek | grep -q ', stripped' || fail "/usr/bin/morvek is not stripped"
readelf --string-dump=.gnu_debuglink /usr/bin/morvek | grep -q '\.debug' || fail "no debug link"
getent passwd "$user" >/dev/null || fail "no system user $user"
grep -q '^User=morvek-relay$' /lib/systemd/system/morvek-relay.service || fail "unit runs as another user"
grep -q '^ExecStart=/usr/bin/morvek --server ' /lib/systemd/system/morvek-relay.service || fail "unit runs another program"
# Installed disabled: nothing links the unit into a target.
! ls /etc/systemd/system/*.wants/morvek-relay.service >/dev/null 2>&1 || fail "the relay service is enabled"
desktop-file-validate /usr/share/applications/morvek-remote.desktop || fail "desktop entry"

echo "== debug information"
if [ -f "$ddeb" ]; then
  build_id=$(readelf -n /usr/bin/morvek | sed -n 's/.*Build ID: //p')
  dpkg-deb -c "$ddeb" | grep -q "usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" \
    || fail "the dbgsym package lacks the program's debug file"
else
  fail "no debug package $ddeb"
fi

echo "== run"
env -u DISPLAY -u WAYLAND_DISPLAY morvek --version | tee "$build/version.txt"
grep -qx "Morvek Remote $version" "$build/version.txt" || fail "morvek --version"
env -u DISPLAY -u WAYLAND_DISPLAY morvek --help | grep -q -- '--server' || fail "morvek --help"
# The installed relay on a free port of 127.0.0.1, a host registering with
# it, the interrupt; and --help/--version without a display.
MORVEK_EXE_UNDER_TEST=/usr/bin/morvek "$cli_tests" \
  --gtest_filter='ConsoleRelay.ServesUntilInterruptedAndLeavesNoFiles:ConsoleRelay.HelpAndVersionPrintAndExit:ConsoleRelay.RunsWhereTheDesktopLibrariesCannotBeLoaded'

echo "== purge"
dpkg --purge "$pkg"
dpkg-query -W "$pkg" >/dev/null 2>&1 && fail "still known to dpkg"
while read -r f; do
  [ -d "$f" ] && continue
  [ -e "$f" ] && fail "left behind: $f"
done <"$build/package-files.txt"
[ -e /var/lib/systemd/deb-systemd-helper-enabled/morvek-relay.service.dsh-also ] && fail "service state left behind"
echo "package test passed"
