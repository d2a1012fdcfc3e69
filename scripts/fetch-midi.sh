#!/usr/bin/env bash
# Fetches Standard MIDI Files that Debian packages ship, for the tests that
# play real files, and unpacks them into DIR (default build/midi-data).
# Nothing is installed: the packages are downloaded with `apt-get download`
# and only their .mid files are kept.  Offline, or without apt, it says so
# and exits 0; the tests that need the files then skip.
set -uo pipefail
dir="${1:-build/midi-data}"
pkgs=(mma openttd-openmsx)
mkdir -p "$dir" || exit 0
if find "$dir" -iname '*.mid' -print -quit 2>/dev/null | grep -q .; then
  exit 0  # already fetched
fi
if ! command -v apt-get >/dev/null || ! command -v dpkg-deb >/dev/null; then
  echo "fetch-midi: apt-get or dpkg-deb missing; the tests of real MIDI files will be skipped" >&2
  exit 0
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for p in "${pkgs[@]}"; do
  if ! (cd "$work" && apt-get download -qq "$p" >/dev/null 2>&1); then
    echo "fetch-midi: could not download $p (offline?); skipping it" >&2
    continue
  fi
done
shopt -s nullglob
debs=("$work"/*.deb)
if [ ${#debs[@]} -eq 0 ]; then
  echo "fetch-midi: no package fetched; the tests of real MIDI files will be skipped" >&2
  exit 0
fi
for deb in "${debs[@]}"; do
  name="$(basename "$deb" .deb)"
  mkdir -p "$work/x/$name"
  dpkg-deb -x "$deb" "$work/x/$name" || continue
  mkdir -p "$dir/${name%%_*}"
  find "$work/x/$name" -type f \( -iname '*.mid' -o -iname '*.midi' \) -exec cp {} "$dir/${name%%_*}/" \;
done
echo "fetch-midi: $(find "$dir" -type f \( -iname '*.mid' -o -iname '*.midi' \) | wc -l) MIDI files in $dir"
exit 0
