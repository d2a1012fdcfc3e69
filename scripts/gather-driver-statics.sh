#!/usr/bin/env bash
# Links the host build's driver objects into one relocatable object whose
# writable statics sit in one section, kelmid_statics, so that the host
# module (x86/host_module.cpp) can take their load image when the program
# starts and put it back on every load of the module, as Windows reloads a
# driver's data segment from its file.  The driver's code knows nothing of
# it, and nothing of the kind ships in kelmid.drv.
#
#   gather-driver-statics.sh LD OBJCOPY READELF OUT.o OBJ...
set -euo pipefail
ld=$1 objcopy=$2 readelf=$3 out=$4
shift 4
"$ld" -r -o "$out.tmp" "$@"
# Every section of initialised or zeroed writable data the compilers use for
# namespace-scope and static variables: .data, .bss and, for data holding
# addresses, .data.rel and .data.rel.local.  All of them become one section
# with contents (the zeroed ones too), so that the linker puts them in one
# piece between its __start_ and __stop_ symbols.
renames=()
for s in .data .bss .data.rel .data.rel.local; do
  renames+=(--rename-section "$s=kelmid_statics,alloc,load,contents,data")
done
"$objcopy" "${renames[@]}" "$out.tmp"
# Data the renames missed would keep its values from one load to the next:
# refuse the build instead (thread-local and split sections included).
left=$("$readelf" -SW "$out.tmp" | awk '
  match($0, /\] [^ ]+/) {
    name = substr($0, RSTART + 2, RLENGTH - 2)
    if (name ~ /^\.(data|bss|tdata|tbss)(\.|$)/ && name !~ /^\.data\.rel\.ro/) print name
  }')
if [ -n "$left" ]; then
  echo "gather-driver-statics: writable sections left out of kelmid_statics: $left" >&2
  rm -f "$out.tmp"
  exit 1
fi
mv "$out.tmp" "$out"
