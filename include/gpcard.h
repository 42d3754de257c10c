/*
 * gpcard.h - GPIB (IEEE-488) bus library for the PC-card GPIB controller.
 *
 * Every function below is one or two device-control requests to the card's
 * kernel driver; the library keeps no bus state of its own.  The card is found
 * when the library is loaded: there is no open or close call, and nothing has
 * to be called first.
 *
 * Address strings name devices by decimal bus address, separated by blanks or
 * commas: "3", "1,5 12".  A run of digits is cut into two-digit addresses from
 * the left ("123" is 12 and 3).  At most 14 addresses; the controller's own
 * address (see gp_init) is refused.  w-forms take the string's maximum length;
 * plain forms pass 65535 (4095 for gp_red, gp_red2 and gp_trg).
 *
 * Status values (the int result of most functions):
 *   GPCARD_OK                0   success
 *   GPCARD_BAD_MAXLEN        2   maximum length of the address string is 0 or negative
 *   GPCARD_SHORT_PIECE      24   a staged read piece came short of the buffer
 *   GPCARD_IO_DEVICE        53   the driver ended the request with a device I/O error
 *                                (ERROR_IO_DEVICE), passed on; what failed is the
 *                                driver's to say (gpcard-sim: the bus timeout ran
 *                                out on a read).  gp_wsrq and gp_wsrqb give -1
 *                                in its place
 *   GPCARD_NOT_READY        60   the driver reported not ready (ERROR_NOT_READY), passed
 *                                on (gpcard-sim: no device at an address, or no
 *                                listener or talker in the address list)
 *   GPCARD_BUFFER_FULL      61   the driver reported a full buffer, or a transfer filled it
 *   GPCARD_FAILED           -1   bad or null address string, own address, more than 14
 *                                addresses, a null text with bytes to read (see wgp_wtb)
 *                                or a null status buffer, a failed wait, or the
 *                                function-specific failure named at the function
 *   GPCARD_NO_ADDRESS_LEN   -2   maximum length of the address string is 0 or negative;
 *                                gp_srq: the notify thread could not be started, or an
 *                                earlier one still waits
 *   GPCARD_NO_ADDRESS_MEM   -3   no memory for the copy of the address string
 *   GPCARD_SRQ_ON_FAILED    -4   gp_srq: switching the notification on failed
 *   GPCARD_NO_DATA_MEM      -5   no memory for the copy of the data to send
 *   GPCARD_SYSTEM_ERROR     -9   any other system error; also every call with no card
 *
 * Port functions return a 16-bit result: the data on success, the status cut
 * to 16 bits on failure (-9 without a card reads as 0xFFF7).
 */
#ifndef GPCARD_H
#define GPCARD_H

#ifdef _WIN32
#include <windows.h>
#define GPCARD_API __stdcall
#else
#include <stdint.h>
#define GPCARD_API
#ifndef GPCARD_WINDOWS_TYPES_DEFINED
#define GPCARD_WINDOWS_TYPES_DEFINED
/* The few Windows types the interface uses, with their Windows layout. */
typedef int BOOL;
typedef unsigned int UINT;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef struct GpcardWindow *HWND;
typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT;
typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *LPMSG;
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
    GPCARD_OK = 0,
    GPCARD_BAD_MAXLEN = 2,
    GPCARD_SHORT_PIECE = 24,
    GPCARD_IO_DEVICE = 53,
    GPCARD_NOT_READY = 60,
    GPCARD_BUFFER_FULL = 61,
    GPCARD_FAILED = -1,
    GPCARD_NO_ADDRESS_LEN = -2,
    GPCARD_NO_ADDRESS_MEM = -3,
    GPCARD_SRQ_ON_FAILED = -4,
    GPCARD_NO_DATA_MEM = -5,
    GPCARD_SYSTEM_ERROR = -9
};

/* Posted to the window given to gp_srq: wParam is a notice code, lParam 0.
   1 and 4 are the driver's answers to the notify thread's wait, passed on
   unchanged; the library gives them no meaning of its own.  gpcard-sim
   answers 1 for a service request while notification is on, and 4 when
   notification is turned off. */
#define WM_GP_SRQ 0x1105
#define GP_SRQ_NOTICE_1 1      /* the driver answered the wait with 1 */
#define GP_SRQ_NOTICE_4 4      /* the driver answered the wait with 4 */
#define GP_SRQ_NOTICE_FAILED 8 /* the wait failed, or the driver gave another answer */

/* --- Initialization and interface information ---------------------------- */

/* Card resources: *base gets the port base, *second the second resource word.
   r1..r3 are reserved and never read; a null pointer is skipped.  Status;
   nothing written on failure. */
int GPCARD_API GetMyCardResource(int r1, int r2, int r3, unsigned short *base, unsigned short *second);
/* *first gets 0 (always), *base and *second as GetMyCardResource.  Status. */
int GPCARD_API gp_cardinfo(unsigned short *first, unsigned short *base, unsigned short *second);
/* Probe the card, store the low 16 bits of own_address as the controller's
   address and initialise the interface.  0; -1 when the probe fails; or the
   status of the initialisation (the new address is kept even then). */
int GPCARD_API gp_init(int own_address, int reserved1, int reserved2);
/* The driver's own-address value, or a status (the two look alike). */
int GPCARD_API gp_myadr(void);
/* The driver's count value, or a status (the two look alike). */
int GPCARD_API gp_count(void);

/* --- Sending data -------------------------------------------------------- */

/* Address the devices, then send text up to its first NUL or length bytes,
   padded with NULs to length + 1 bytes.  2 for maxlen <= 0; -5 no memory or a
   negative length.  A list naming no device returns 0 without writing. */
int GPCARD_API wgp_wrt(const char *addresses, int maxlen, const char *text, int length);
/* wgp_wrt(addresses, 65535, text, strlen(text)). */
int GPCARD_API gp_wrt(const char *addresses, const char *text);
/* Send text as wgp_wrt does, without addressing.  -5 no memory or a negative length.
   For both: a length of 0 reads nothing of text, which may then be NULL (the
   empty text is sent); a NULL text with another length, or given to gp_wrt or
   gp_wtb, gives -1 before any request. */
int GPCARD_API wgp_wtb(const char *text, int length);
/* wgp_wtb(text, strlen(text)). */
int GPCARD_API gp_wtb(const char *text);
/* Address the devices, then send size bytes of buffer unchanged.  2 for maxlen <= 0. */
int GPCARD_API wgp_tfrout(const char *addresses, int maxlen, const void *buffer, unsigned int size);
/* wgp_tfrout(addresses, 65535, buffer, size): note the size comes first. */
int GPCARD_API gp_tfrout(const char *addresses, unsigned int size, const void *buffer);
/* As wgp_tfrout, with the driver's untimed/unterminated transfer request. */
int GPCARD_API wgp_tfrout_unt(const char *addresses, int maxlen, const void *buffer, unsigned int size);
/* wgp_tfrout_unt(addresses, 65535, buffer, size). */
int GPCARD_API gp_tfrout_unt(const char *addresses, unsigned int size, const void *buffer);

/* --- Receiving data ------------------------------------------------------ */

/* Address the devices and read into buffer (at most size bytes; no NUL added).
   An address string naming no device returns 0 without reading. */
int GPCARD_API wgp_red(const char *addresses, int maxlen, char *buffer, unsigned int size);
/* wgp_red(addresses, 4095, buffer, size). */
int GPCARD_API gp_red(const char *addresses, char *buffer, unsigned int size);
/* Read without addressing. */
int GPCARD_API gp_red1(char *buffer, unsigned int size);
/* Read with the driver's second read request; addresses and maxlen are never read. */
int GPCARD_API wgp_red2(const char *addresses, int maxlen, char *buffer, unsigned int size);
/* wgp_red2(addresses, 4095, buffer, size). */
int GPCARD_API gp_red2(const char *addresses, char *buffer, unsigned int size);
/* Reset the driver's read state. */
int GPCARD_API gp_redrst(void);
/* Address the devices and transfer into buffer; 61 when the buffer was filled. */
int GPCARD_API wgp_tfrin(const char *addresses, int maxlen, void *buffer, unsigned int size);
/* wgp_tfrin(addresses, 65535, buffer, size): note the size comes first. */
int GPCARD_API gp_tfrin(const char *addresses, unsigned int size, void *buffer);
/* Address the devices and open a staged transfer. */
int GPCARD_API wgp_tfrinit(const char *addresses, int maxlen);
/* wgp_tfrinit(addresses, 65535). */
int GPCARD_API gp_tfrinit(const char *addresses);
/* Next piece of the staged transfer; 24 when it came short of size. */
int GPCARD_API wgp_tfrins(void *buffer, unsigned int size);
/* wgp_tfrins(buffer, size): note the size comes first. */
int GPCARD_API gp_tfrins(unsigned int size, void *buffer);
/* Close the staged transfer. */
int GPCARD_API wgp_tfrend(void);
/* The same as wgp_tfrend. */
int GPCARD_API gp_tfrend(void);

/* --- Bus control commands ------------------------------------------------ */

/* Interface clear. */
int GPCARD_API gp_cli(void);
/* Remote enable. */
int GPCARD_API gp_ren(void);
/* Address the devices (an empty list too), then device clear. */
int GPCARD_API wgp_clr(const char *addresses, int maxlen);
/* wgp_clr(addresses, 65535). */
int GPCARD_API gp_clr(const char *addresses);
/* Go to local for the devices; with "" write 0x10 to port base + 6 instead
   (-1 when the card's resources cannot be read). */
int GPCARD_API wgp_lcl(const char *addresses, int maxlen);
/* wgp_lcl(addresses, 65535). */
int GPCARD_API gp_lcl(const char *addresses);
/* Local lockout. */
int GPCARD_API gp_llo(void);
/* Trigger the devices; with "" trigger all without addressing. */
int GPCARD_API wgp_trg(const char *addresses, int maxlen);
/* wgp_trg(addresses, 4095). */
int GPCARD_API gp_trg(const char *addresses);

/* --- Serial poll and service-request waits -------------------------------- */

/* Serial-poll the devices: status[i] gets the status byte of the i-th address
   (room for one byte per address).  Untouched on failure or an empty list. */
int GPCARD_API wgp_rds(const char *addresses, int maxlen, unsigned char *status);
/* wgp_rds(addresses, 65535, status). */
int GPCARD_API gp_rds(const char *addresses, unsigned char *status);
/* As wgp_rds, with the driver's second poll request. */
int GPCARD_API wgp_rds1(const char *addresses, int maxlen, unsigned char *status);
/* wgp_rds1(addresses, 65535, status). */
int GPCARD_API gp_rds1(const char *addresses, unsigned char *status);
/* Wait up to seconds for a service request.  Status, with 53 reported as -1. */
int GPCARD_API gp_wsrq(int seconds);
/* As gp_wsrq, with the driver's second wait request. */
int GPCARD_API gp_wsrqb(int seconds);

/* --- Timing, delimiter and value helpers ---------------------------------- */

/* Set the driver's bus timeout, in seconds. */
int GPCARD_API gp_tmout(int seconds);
/* Have the driver wait, in seconds. */
int GPCARD_API wgp_wait(int seconds);
/* The same as wgp_wait. */
int GPCARD_API gp_wait(int seconds);
/* Hand the driver a delay value, unchanged. */
int GPCARD_API gp_delay(int value);
/* Set the driver's delay value: the value on success, 0 on failure. */
int GPCARD_API gp_setdelay(int value);
/* Set the driver's delimiter pair (write side, read side). */
int GPCARD_API gp_delm(int first, int second);
/* Copy 8 bytes of source, unconverted, into *destination.  A null source or
   destination copies nothing (the destination keeps its value). */
void GPCARD_API gp_strtodbl(const void *source, double *destination);
/* Copy 4 bytes of source, unconverted, into *destination.  A null source or
   destination copies nothing (the destination keeps its value). */
void GPCARD_API gp_strtoflt(const void *source, float *destination);

/* --- Register access (16-bit results) ------------------------------------- */

/* The byte at the port (low 16 bits of port), or the status cut to 16 bits. */
unsigned short GPCARD_API InPort(int port);
/* The word at the port, or the status cut to 16 bits. */
unsigned short GPCARD_API wInPort(int port);
/* Write the low byte of value: value on success, or the status cut to 16 bits. */
unsigned short GPCARD_API OutPort(int port, unsigned short value);
/* Write the word value: value on success, or the status cut to 16 bits. */
unsigned short GPCARD_API wOutPort(int port, unsigned short value);

/* --- Service-request notification ----------------------------------------- */

/* mode 1: arm a one-shot notice; one WM_GP_SRQ reaches window when the driver
   answers (0; -2 if the thread cannot start or an earlier one still waits; -4
   if the notification cannot be switched on).  mode 0: switch it off, always
   0; it returns once a notify thread that this answers has given up its slot
   (waited for up to 1 s, as the clean-up of a -4 waits for its own thread),
   so arming again at once works.  That thread may then still be closing its
   request event, posting its WM_GP_SRQ and exiting.  Other modes: -1. */
int GPCARD_API gp_srq(HWND window, int mode);

#ifndef _WIN32
/* Linux only: a window to receive WM_GP_SRQ on, owned by the calling thread,
   and the Windows message calls to read it.  NULL / FALSE on failure. */
HWND gpcard_create_message_window(void);
BOOL gpcard_destroy_message_window(HWND window);
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
/* As on Windows: > 0 for a message, 0 never (no WM_QUIT here), -1 for a bad window. */
BOOL GetMessageA(LPMSG msg, HWND window, UINT filter_min, UINT filter_max);
/* As on Windows: TRUE when a message was there. */
BOOL PeekMessageA(LPMSG msg, HWND window, UINT filter_min, UINT filter_max, UINT remove);
#endif

#ifdef __cplusplus
}
#endif

#endif /* GPCARD_H */
