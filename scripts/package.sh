#!/usr/bin/env bash
# Builds the Debian package kestrelix-translator_<version>_<arch>.deb and
# checks it with lintian. The programs are built for release with Debian's
# hardening flags in a build directory of their own, installed under /usr
# through the project's install rules, and packed with dpkg-deb: the four
# programs, the systemd unit and sysusers file, the configuration as the
# conffile /etc/kestrelix-translator/config.toml, the manual pages, and the
# README, copyright and changelog under /usr/share/doc. The dependencies are
# what dpkg-shlibdeps finds the binaries need. The last line of output is
# the package's path.
#
# Environment:
#   KESTRELIX_PACKAGE_BUILD_DIR  build directory (default build/package); the
#                                package is written there
#   KESTRELIX_DEB_MAINTAINER     the Maintainer field (default
#                                "kestrelix-translator maintainers <maintainers@kestrelix.invalid>")
#   SOURCE_DATE_EPOCH            time of the files, the changelog and the manual
#                                pages (default: the time of the last commit)
set -euo pipefail
cd "$(dirname "$0")/.."

package=kestrelix-translator
build=${KESTRELIX_PACKAGE_BUILD_DIR:-build/package}
maintainer=${KESTRELIX_DEB_MAINTAINER:-kestrelix-translator maintainers <maintainers@kestrelix.invalid>}
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

bash scripts/setup.sh

echo "== release build with Debian's hardening flags ($build)"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DKESTRELIX_TESTS=OFF -DKESTRELIX_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" \
  --target kestrelix-translator kestrelix-replay kestrelix-tap kestrelix-record man

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
[ -n "$version" ] || { echo "no project version in $build/CMakeCache.txt" >&2; exit 1; }

echo "== staging $package $version ($arch)"
stage=$(realpath -m "$build/deb")
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" >/dev/null
# As dh_strip does: no symbols, no .comment or .note section.
strip --remove-section=.comment --remove-section=.note "$stage"/usr/bin/*
for page in kestrelix-translator.1 kestrelix-replay.1 kestrelix-tap.1 kestrelix-record.1 \
  kestrelix-translator.toml.5; do
  section=${page##*.}
  [ -f "$stage/usr/share/man/man$section/$page" ] || {
    echo "manual page $page missing (is help2man installed?)" >&2
    exit 1
  }
done

# The configuration is the conffile the unit reads.
mv "$stage/etc/$package/config.toml.example" "$stage/etc/$package/config.toml"

doc=$stage/usr/share/doc/$package
install -d "$doc"
install -m 0644 packaging/debian/copyright "$doc/copyright"
gzip -9n <README.md >"$doc/README.md.gz"
{
  printf '%s (%s) bookworm; urgency=medium\n\n' "$package" "$version"
  printf '  * Release %s.\n\n' "$version"
  printf ' -- %s  %s\n' "$maintainer" "$(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$doc/changelog.gz"
find "$stage/usr/share/man" -type f -name '*.[15]' -exec gzip -9n {} +

install -d "$stage/DEBIAN"
install -m 0755 packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm \
  "$stage/DEBIAN/"
echo "/etc/$package/config.toml" >"$stage/DEBIAN/conffiles"

# dpkg-shlibdeps wants a debian/control beside it.
shlibs_dir=$(mktemp -d)
trap 'rm -rf "$shlibs_dir"' EXIT
mkdir "$shlibs_dir/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" \
  >"$shlibs_dir/debian/control"
depends=$(cd "$shlibs_dir" && dpkg-shlibdeps -O "$stage"/usr/bin/* | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "dpkg-shlibdeps found no dependency" >&2; exit 1; }

installed_size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@MAINTAINER@|$maintainer|" \
  -e "s|@INSTALLED_SIZE@|$installed_size|" -e "s|@DEPENDS@|$depends|" \
  packaging/debian/control.in >"$stage/DEBIAN/control"

(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f ! -path "$stage/usr/bin/*" ! -path "$stage/DEBIAN/p*" -exec chmod 0644 {} +
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

deb=$(realpath "$build")/${package}_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
dpkg-deb --info "$deb" | sed -n '/ Package:/,$p'
dpkg-deb --contents "$deb" | awk '{ print $1, $6, $7, $8 }'

echo "== lintian"
# Errors fail the build; warnings and notes are shown.
status=0
lintian --info --display-info --tag-display-limit 0 "$deb" >"$build/lintian.txt" 2>&1 || status=$?
cat "$build/lintian.txt"
errors=$(grep -c '^E: ' "$build/lintian.txt" || true)
warnings=$(grep -c '^W: ' "$build/lintian.txt" || true)
notes=$(grep -c '^I: ' "$build/lintian.txt" || true)
echo "lintian: $errors errors, $warnings warnings, $notes notes"
[ "$status" -eq 0 ] && [ "$errors" -eq 0 ] || exit 1
echo "$deb"
