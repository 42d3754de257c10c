/*
 * gpcard_status_text.h - the library's statuses in words, for programs that
 * show them (gpsh, the examples).  Header only: nothing of it is exported by
 * the library.  The Python package's tests compare its own table with this one.
 */
#ifndef GPCARD_STATUS_TEXT_H
#define GPCARD_STATUS_TEXT_H

#include "gpcard.h"

/* The status's name in gpcard.h ("GPCARD_NOT_READY"), or a null pointer for a
   value that is not a status. */
static inline const char *gpcard_status_name(int status) {
    switch (status) {
        case GPCARD_OK:
            return "GPCARD_OK";
        case GPCARD_BAD_MAXLEN:
            return "GPCARD_BAD_MAXLEN";
        case GPCARD_SHORT_PIECE:
            return "GPCARD_SHORT_PIECE";
        case GPCARD_IO_DEVICE:
            return "GPCARD_IO_DEVICE";
        case GPCARD_NOT_READY:
            return "GPCARD_NOT_READY";
        case GPCARD_BUFFER_FULL:
            return "GPCARD_BUFFER_FULL";
        case GPCARD_FAILED:
            return "GPCARD_FAILED";
        case GPCARD_NO_ADDRESS_LEN:
            return "GPCARD_NO_ADDRESS_LEN";
        case GPCARD_NO_ADDRESS_MEM:
            return "GPCARD_NO_ADDRESS_MEM";
        case GPCARD_SRQ_ON_FAILED:
            return "GPCARD_SRQ_ON_FAILED";
        case GPCARD_NO_DATA_MEM:
            return "GPCARD_NO_DATA_MEM";
        case GPCARD_SYSTEM_ERROR:
            return "GPCARD_SYSTEM_ERROR";
        default:
            return 0;
    }
}

/* What the status means in general, in a few words; "unknown status" for a
   value that is not one.  Some functions give a status a meaning of their own
   (see gpcard.h). */
static inline const char *gpcard_status_meaning(int status) {
    switch (status) {
        case GPCARD_OK:
            return "ok";
        case GPCARD_BAD_MAXLEN:
            return "bad maximum length of the address string";
        case GPCARD_SHORT_PIECE:
            return "short piece: a staged read piece came short of the buffer";
        case GPCARD_IO_DEVICE:
            return "device I/O error: bus timeout";
        case GPCARD_NOT_READY:
            return "not ready: no listener or no device";
        case GPCARD_BUFFER_FULL:
            return "buffer full";
        case GPCARD_FAILED:
            return "failed: bad address string, own address, or failed wait";
        case GPCARD_NO_ADDRESS_LEN:
            return "maximum length of the address string is 0 or negative";
        case GPCARD_NO_ADDRESS_MEM:
            return "no memory for the address string";
        case GPCARD_SRQ_ON_FAILED:
            return "service-request notification could not be switched on";
        case GPCARD_NO_DATA_MEM:
            return "no memory for the data";
        case GPCARD_SYSTEM_ERROR:
            return "system error: no card, or the driver failed";
        default:
            return "unknown status";
    }
}

#endif
