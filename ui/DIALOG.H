/*
 * Control ids of the driver's dialogs, shared by the resource script
 * (kelmid.rc) and the dialog procedures.  Plain C: a resource compiler
 * reads this file too.  IDOK (1) and IDCANCEL (2) come from windows.h;
 * controls the code never addresses carry -1 in the script.
 *
 * The same number means different things in different dialogs, so each
 * dialog has its own names.
 */
#ifndef KELMID_DIALOG_H
#define KELMID_DIALOG_H

/* CONFIG: the setup dialog */
#define IDC_CFG_ADVANCED        100  /* "Advanced ..." push button */
#define IDC_CFG_ABOUT           101  /* "About ..." push button */
#define IDC_CFG_WARNINGS        104  /* "Enable Status and Warning Messages" */
#define IDC_CFG_PORT            108  /* drop-down list of ports */
#define IDC_CFG_STATUS          151  /* status line */

/* ADVANCED: the advanced dialog */
#define IDC_ADV_RECOMMENDED     100  /* "Use Recommended Value" */
#define IDC_ADV_CUSTOM          104  /* "Use Custom IRQ/Address" */
#define IDC_ADV_BASE            151  /* base address field */
#define IDC_ADV_IRQ             152  /* IRQ field */
#define IDC_ADV_PERSISTENCE     153  /* input persistence field */
#define IDC_ADV_RATE            154  /* current link rate text */
#define IDC_ADV_LIMIT           155  /* speed limit field */
#define IDC_ADV_BASE_SCROLL     191
#define IDC_ADV_IRQ_SCROLL      192
#define IDC_ADV_PERSIST_SCROLL  193
#define IDC_ADV_LIMIT_SCROLL    194

/* ABOUT: the about box */
#define IDC_ABOUT_LEGAL         114  /* the maker's legal notice */
#define IDC_ABOUT_TITLE         151  /* product name */
#define IDC_ABOUT_VERSION       152  /* "Version X.XX" */

/* STATUS: the connected box and the retry box */
#define IDC_STATUS_LEFT         100
#define IDC_STATUS_MIDDLE       101
#define IDC_STATUS_RIGHT        102
#define IDC_STATUS_TEXT         151

#endif
