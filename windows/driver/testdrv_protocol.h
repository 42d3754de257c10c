/*
 * Private control requests of the gpcard test driver, shared by the driver
 * (C, kernel mode) and the Windows test program (C++, user mode).
 *
 * The driver answers the card's request codes (function numbers 0x800 to
 * 0x8FF) the way a test scripted them, and keeps a log of what it received.
 * Its own requests use function numbers from 0x900 on, which the library
 * never issues.  All records are little-endian, 32-bit fields, no padding.
 */
#ifndef GPCARD_TESTDRV_PROTOCOL_H
#define GPCARD_TESTDRV_PROTOCOL_H

#define TESTDRV_DEVICE_TYPE 0x8520u
#define TESTDRV_CODE(function) ((TESTDRV_DEVICE_TYPE << 16) | ((function) << 2))
#define TESTDRV_FUNCTION(code) (((code) >> 2) & 0xFFFu)
#define TESTDRV_CARD_FIRST_FUNCTION 0x800u
#define TESTDRV_CARD_FUNCTIONS 0x100u /* 0x800 to 0x8FF */
/* The card's requests the driver itself acts on (notification off answers the
   held notify waits).  The test program checks them against the library's
   protocol header, which this C driver cannot include. */
#define TESTDRV_FUNCTION_SRQ_NOTIFY_OFF 0x817u
#define TESTDRV_FUNCTION_SRQ_NOTIFY_WAIT 0x819u
/* The card's device interface class {8286AF40-9C5E-11D3-A2E3-0008C76B2933},
   which the driver registers; checked against the library's in the same way. */
#define TESTDRV_CARD_INTERFACE                                                         \
    {                                                                                  \
        0x8286AF40, 0x9C5E, 0x11D3, { 0xA2, 0xE3, 0x00, 0x08, 0xC7, 0x6B, 0x29, 0x33 } \
    }

/* No input, no output.  Forget every script and the log; held requests are
   completed with STATUS_CANCELLED. */
#define IOCTL_TESTDRV_RESET TESTDRV_CODE(0x900u)
/* Input: TestdrvOutcome followed by its data bytes.  Adds one outcome for a
   function number: used once, in the order added, or standing (see flags). */
#define IOCTL_TESTDRV_SCRIPT TESTDRV_CODE(0x901u)
/* Output: TestdrvLogHeader followed by up to TESTDRV_LOG_CAPACITY entries. */
#define IOCTL_TESTDRV_GET_LOG TESTDRV_CODE(0x902u)
/* Input: TestdrvOutcome (action ignored) and its data.  Completes the oldest
   held request of that function with the outcome's status and output.
   Output: one 32-bit count of requests completed, 0 or 1. */
#define IOCTL_TESTDRV_RELEASE TESTDRV_CODE(0x903u)
/* Input: one 32-bit function number.  Output: one 32-bit count of requests of
   that function held right now. */
#define IOCTL_TESTDRV_HELD TESTDRV_CODE(0x904u)

/* What the driver does with a request. */
enum {
    TESTDRV_COMPLETE = 0, /* complete it inside the device-control call */
    TESTDRV_PEND = 1,     /* return STATUS_PENDING, complete after delay_ms from a timer DPC */
    TESTDRV_HOLD = 2      /* return STATUS_PENDING, complete on IOCTL_TESTDRV_RELEASE */
};

/* TestdrvOutcome.flags */
#define TESTDRV_STANDING 0x1u /* the default for the function until reset, not used up */
/* On IOCTL_GP_SRQ_NOTIFY_OFF: leave the held notify waits held (a driver that
   answers them only later, or not at all). */
#define TESTDRV_LEAVE_WAITS 0x2u

#define TESTDRV_DATA_MAX 512u

/* A scripted outcome.  On success the request reports min(count, output
   length) bytes: the first data_length of them from data, the rest 0.  On an
   error status nothing is reported.  Without a script a request completes at
   once with success and 0 bytes, except IOCTL_GP_SRQ_NOTIFY_WAIT, which is
   held as the card holds it.  A successful IOCTL_GP_SRQ_NOTIFY_OFF answers
   every held notify wait with success and the 32-bit answer 4, unless its
   outcome has TESTDRV_LEAVE_WAITS. */
typedef struct TestdrvOutcome {
    unsigned int function; /* 0x800 to 0x8FF */
    unsigned int action;   /* TESTDRV_COMPLETE, TESTDRV_PEND or TESTDRV_HOLD */
    int status;            /* NTSTATUS to complete with */
    unsigned int count;    /* output bytes to report on success */
    unsigned int delay_ms; /* TESTDRV_PEND: time until completion */
    unsigned int flags;    /* TESTDRV_STANDING, TESTDRV_LEAVE_WAITS */
    unsigned int data_length;
    /* data_length bytes of data follow (at most TESTDRV_DATA_MAX) */
} TestdrvOutcome;

#define TESTDRV_LOG_CAPACITY 256u
#define TESTDRV_LOG_INPUT_MAX 64u

/* TestdrvLogEntry.flags: how the driver ended up handling the request. */
#define TESTDRV_LOGGED_PENDED 0x1u /* returned STATUS_PENDING (pended or held) */

typedef struct TestdrvLogHeader {
    unsigned int total;    /* requests logged since the last reset */
    unsigned int returned; /* entries that follow, in arrival order */
    unsigned int dropped;  /* requests past TESTDRV_LOG_CAPACITY, not kept */
    unsigned int reserved;
} TestdrvLogHeader;

typedef struct TestdrvLogEntry {
    unsigned int code;                          /* the full control code */
    unsigned int input_length;                  /* as received */
    unsigned int output_length;                 /* as received */
    unsigned int flags;                         /* TESTDRV_LOGGED_* */
    unsigned char input[TESTDRV_LOG_INPUT_MAX]; /* the first input bytes, the rest 0 */
} TestdrvLogEntry;

#define TESTDRV_LOG_SIZE (sizeof(TestdrvLogHeader) + TESTDRV_LOG_CAPACITY * sizeof(TestdrvLogEntry))

#endif /* GPCARD_TESTDRV_PROTOCOL_H */
