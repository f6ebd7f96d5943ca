#!/usr/bin/env bash
# Builds the Debian package build/zaru_<version>_<arch>.deb from the install
# rules (CPack) and checks it with lintian; fails on lintian's errors. Prints
# nothing on stdout but the package's path.
source "$(dirname "$0")/lib.sh"

# A package must run on any x86-64 processor: only the build with the CPU
# variants will do.
[ "${ZARU_NATIVE_CPU:-0}" = 1 ] && die "ZARU_NATIVE_CPU=1 builds for this processor only; unset it to package"
B=$(bash "$ROOT/scripts/setup.sh" | tail -n1)
command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null || die "dpkg-dev is missing (scripts/install-packages.sh installs it)"
command -v lintian >/dev/null || die "lintian is missing (scripts/install-packages.sh installs it)"

say "Packaging with CPack"
rm -f "$B"/zaru_*.deb
(cd "$B" && cpack -G DEB) >"$B/cpack.log" 2>&1 || die "cpack failed; see $B/cpack.log"
deb=$(ls "$B"/zaru_*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || die "cpack wrote no package; see $B/cpack.log"

say "Checking $(basename "$deb") with lintian"
lintian --fail-on error "$deb" >&2 \
  || die "lintian found errors in $deb"
echo "$deb"
