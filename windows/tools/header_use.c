/*
 * Includes gpcard.h and uses what it declares, for check_header.sh, which
 * compiles this file as C89, C11 and C++17 with every warning an error.  It
 * is written in C89 (and the C++ subset of it).
 */
#include "gpcard.h"

int gpcard_header_use(HWND window);

int gpcard_header_use(HWND window) {
    char reply[16];
    unsigned short first = 0, base = 0, second = 0;
    int(GPCARD_API * write)(const char *, const char *) = gp_wrt;
    MSG message;
    message.message = WM_GP_SRQ;
    message.wParam = GP_SRQ_NOTICE_1;
    if (write("22", "*IDN?") != GPCARD_OK) return GPCARD_SYSTEM_ERROR;
    return gp_red("22", reply, (unsigned int)sizeof reply) + gp_cardinfo(&first, &base, &second) + gp_srq(window, 1) +
           (int)message.message;
}
