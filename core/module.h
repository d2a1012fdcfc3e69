/*
 * The facts of the driver module's header, in one place: the host's module
 * table (x86/host_module.cpp) includes this file, and the Win16 link
 * (scripts/win16-build.sh) reads the same lines to write the linker's
 * directives; tools/necheck checks the built file against them.  Keep each
 * fact a single "#define NAME value" line: the build reads them with sed.
 */
#ifndef KELMID_MODULE_H
#define KELMID_MODULE_H

#define KELMID_MODULE_NAME "Kelmid"
#define KELMID_MODULE_DESCRIPTION "MIDI:Ostrel Serial MIDI Driver"
#define KELMID_MODULE_FILE "kelmid.drv"
/* Local heap in the automatic data segment, bytes. */
#define KELMID_MODULE_HEAP 2048
/* The Windows version the module is marked for: 3.10. */
#define KELMID_MODULE_WINVER 0x030A

/* The product as users and applications see it: the name of the boxes and
 * of both devices, the maker's Windows multimedia manufacturer id (wMid of
 * both devices), the product id and the driver's version (the About box
 * shows it as major.minor). */
#define KELMID_DISPLAY_NAME "Ostrel Serial MIDI Driver"
#define ManufacturerMid 0x00A7
#define KELMID_PRODUCT_ID 12
#define KELMID_DRIVER_VERSION 0x0200

/* Export ordinals.  WEP's name is resident (Windows calls it at unload,
 * when the non-resident names may be gone). */
#define KELMID_ORDINAL_DRIVERPROC 1
#define KELMID_ORDINAL_MODMESSAGE 2
#define KELMID_ORDINAL_MIDMESSAGE 3
#define KELMID_ORDINAL_WEP 4

#endif
