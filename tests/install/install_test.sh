#!/usr/bin/env bash
# cmake --install into a temporary prefix gives a tree that runs from
# <prefix>/bin/mirel: the binary's RUNPATH is only $ORIGIN/../lib/mirel and
# every library it needs resolves inside the prefix or the system; the tree,
# moved elsewhere and started with a bare environment (no build paths, no
# library path), answers /health. The desktop entry and the AppStream file
# validate, the icon is in hicolor, and `cpack -G DEB` packs all of it with
# dpkg-shlibdeps dependencies.
#
#   tests/install/install_test.sh <build tree>
set -euo pipefail

build=${1:?usage: install_test.sh <build tree>}
tmp=$(mktemp -d /tmp/mirel-install.XXXXXX)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  [[ -f $tmp/app.log ]] && { echo '--- app.log ---' >&2; tail -n 40 "$tmp/app.log" >&2; }
  exit 1
}
check() { "$@" || fail "$*"; }

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }

# Moved after installing: nothing in it may point at where it was made.
mv "$tmp/prefix" "$tmp/moved"
p=$tmp/moved
check test -x "$p/bin/mirel"
runpath=$(readelf -d "$p/bin/mirel" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p')
[[ $runpath == '$ORIGIN/../lib/mirel' ]] || fail "RUNPATH is '$runpath'"
readelf -d "$p/bin/mirel" | grep -q '(RPATH)' && fail "the binary carries an RPATH"
for lib in libmlx.so libsherpa-onnx-c-api.so libonnxruntime.so; do
  check test -f "$p/lib/mirel/$lib"
done
libs=$(env -i PATH=/usr/bin:/bin ldd "$p/bin/mirel")
grep -q 'not found' <<<"$libs" && fail "unresolved libraries:"$'\n'"$libs"
for lib in libmlx.so libsherpa-onnx-c-api.so libonnxruntime.so liblapack libgfortran; do
  grep "$lib" <<<"$libs" | grep -qF "=> $p/bin/../lib/mirel/" || fail "$lib not from the prefix:"$'\n'"$libs"
done
grep -q -e "$build" -e '/.venv/' -e 'site-packages' <<<"$libs" && fail "a library from the build:"$'\n'"$libs"

check test -s "$p/share/mirel/SoftwareNotices/THIRD_PARTY_NOTICES.txt"
check test -f "$p/share/mirel/ModelLicenses/Whisper-MIT.txt"
check test -s "$p/share/icons/hicolor/scalable/apps/com.velkor.mirel.svg"
desktop-file-validate "$p/share/applications/com.velkor.mirel.desktop" || fail "desktop-file-validate"
grep -qx 'Exec=mirel' "$p/share/applications/com.velkor.mirel.desktop" || fail "the entry does not start mirel"
grep -qx 'Icon=com.velkor.mirel' "$p/share/applications/com.velkor.mirel.desktop" || fail "the entry names another icon"
appstreamcli validate --no-net "$p/share/metainfo/com.velkor.mirel.metainfo.xml" || fail "appstreamcli validate"

# Started from the moved tree with nothing of the build in its environment.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
home=$tmp/home
mkdir -p "$home/config/Mirel" "$home/runtime"
chmod 0700 "$home/runtime"
echo '{"selectedModel": "none", "llmEnabled": true}' >"$home/config/Mirel/settings.json"
env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" QT_QPA_PLATFORM=offscreen \
  MIREL_LLM_PORT="$port" "$p/bin/mirel" >"$tmp/app.log" 2>&1 &
pid=$!
health=
for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || fail "the installed binary exited"
  health=$(curl -s --max-time 2 "http://127.0.0.1:$port/health" || true)
  [[ -n $health ]] && break
  sleep 0.1
done
grep -q '"status": *"ok"' <<<"$health" || fail "no /health answer: '$health'"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
((status == 0)) || fail "exit status $status after SIGTERM"

# The package, uncompressed: the test checks its contents, not its size.
(cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/package" \
  -D CPACK_DEBIAN_COMPRESSION_TYPE=none >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; fail "cpack -G DEB"; }
deb=$(ls "$tmp"/package/*.deb)
contents=$(dpkg-deb --contents "$deb")
for file in ./usr/bin/mirel ./usr/share/applications/com.velkor.mirel.desktop \
  ./usr/share/icons/hicolor/scalable/apps/com.velkor.mirel.svg ./usr/share/metainfo/com.velkor.mirel.metainfo.xml \
  ./usr/lib/mirel/libmlx.so; do
  grep -q " $file\$" <<<"$contents" || fail "$file missing from the package:"$'\n'"$contents"
done
depends=$(dpkg-deb -f "$deb" Depends)
# From dpkg-shlibdeps: the libraries the binary links.
for pkg in libc6 libqt6core6 libpulse0 libavformat59; do
  grep -q "$pkg" <<<"$depends" || fail "$pkg missing from Depends: $depends"
done
grep -q 'qml6-module-qtquick-controls' <<<"$depends" || fail "the QML modules missing from Depends: $depends"
echo "installed, started and packed: $deb"
