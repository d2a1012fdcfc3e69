#!/usr/bin/env bash
# Makes the driver disk: a 1.44 MB FAT12 floppy image holding kelmid.drv
# and OEMSETUP.INF (CR LF line ends, as DOS text files have), ready for a
# PC emulator's floppy drive or for writing to a real disk.
#
#   scripts/floppy-image.sh DRIVER.drv IMAGE.img
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 2 ] || { echo "usage: scripts/floppy-image.sh DRIVER.drv IMAGE.img" >&2; exit 2; }
drv=$1 img=$2
[ -f "$drv" ] || { echo "floppy: no driver file $drv" >&2; exit 2; }
for tool in mkfs.fat mcopy; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "floppy: $tool is missing (Debian packages dosfstools and mtools; scripts/deps.sh)" >&2; exit 1; }
done
mkfs_fat=$(command -v mkfs.fat || echo /usr/sbin/mkfs.fat)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sed 's/\r$//; s/$/\r/' "$root/dist/OEMSETUP.INF" > "$tmp/OEMSETUP.INF"
rm -f "$img.tmp"
# 2880 sectors of 512 bytes, the 1.44 MB 3.5" format; the volume label is
# what DIR A: shows; a fixed volume id keeps the image the same for the same
# files.
"$mkfs_fat" -C -F 12 -f 2 -n KELMID -i 4B454C4D -M 0xF0 "$img.tmp" 1440 >/dev/null
MTOOLS_SKIP_CHECK=1 mcopy -i "$img.tmp" -m "$drv" ::KELMID.DRV
MTOOLS_SKIP_CHECK=1 mcopy -i "$img.tmp" -m "$tmp/OEMSETUP.INF" ::OEMSETUP.INF
mv "$img.tmp" "$img"
echo "floppy: $img ($(stat -c %s "$img") bytes): KELMID.DRV, OEMSETUP.INF"
