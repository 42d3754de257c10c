/*
 * session.c - one complete gpcard session, from the first call to the last.
 *
 * It talks to the three instruments of gpcard-sim's default bench (see
 * sim/benches/default.yaml): it identifies each of them, sets and reads back
 * the power supply, triggers the multimeter and reads its measurement, has
 * the digitizer acquire and request service when done, receives that service
 * request as a window message, serial-polls, and fetches the waveform as a
 * binary block in staged pieces.  Every step prints a line of transcript.
 *
 * Copy it as the start of your own program: the library needs no open or
 * close call, and every function returns a small status (0 is success; the
 * values are listed at the top of gpcard.h).
 *
 * The card is looked for once, when the library is loaded (here: when the
 * program starts).  Linux: start gpcard-sim first, with the same
 * GPCARD_DEVICE_DIR; a program started before it finds no card until it is
 * restarted.  Windows: link against gpcard.dll.
 */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 199309L /* nanosleep */
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "gpcard.h"
#include "gpcard_status_text.h"

/* Bus addresses of the default bench, as address strings. */
#define MULTIMETER "22"
#define POWER_SUPPLY "5"
#define DIGITIZER "7"

static int failures = 0;

/* Prints one step and its status; counts the failures. */
static int step(const char *what, int status) {
    if (status == GPCARD_OK)
        printf("%-44s %d\n", what, status);
    else
        printf("%-44s %d  <- failed (%s)\n", what, status, gpcard_status_meaning(status));
    if (status != 0) failures++;
    return status;
}

/* Prints a response without its line end. */
static void show(const char *label, const char *text) {
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) n--;
    printf("    %s: %.*s\n", label, (int)n, text);
}

/*
 * A query: send the command, then read the answer.  gp_red adds no NUL and
 * reports no length, so the buffer is cleared first and one byte is kept
 * back for the terminating NUL.
 */
static int query(const char *address, const char *command, char *answer, unsigned size) {
    char what[64];
    int status;

    snprintf(what, sizeof what, "gp_wrt(\"%s\", \"%s\")", address, command);
    if (step(what, gp_wrt(address, command)) != 0) return -1;
    memset(answer, 0, size);
    snprintf(what, sizeof what, "gp_red(\"%s\")", address);
    status = step(what, gp_red(address, answer, size - 1));
    return status;
}

static void pause_10ms(void) {
#ifdef _WIN32
    Sleep(10);
#else
    struct timespec ten = {0, 10 * 1000 * 1000};
    nanosleep(&ten, NULL);
#endif
}

/* A window of this thread that WM_GP_SRQ can be posted to. */
static HWND make_window(void) {
#ifdef _WIN32
    return CreateWindowExA(0, "STATIC", "session", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, GetModuleHandleA(NULL), NULL);
#else
    return gpcard_create_message_window();
#endif
}

static void drop_window(HWND window) {
#ifdef _WIN32
    DestroyWindow(window);
#else
    gpcard_destroy_message_window(window);
#endif
}

/*
 * Waits up to timeout_ms for WM_GP_SRQ.  PeekMessageA never blocks, so the
 * wait has a limit; GetMessageA would wait for as long as it takes.
 * Returns the notice code (wParam), or 0 when none came in time.
 */
static WPARAM wait_for_srq(HWND window, int timeout_ms) {
    MSG message;
    int waited;

    for (waited = 0; waited <= timeout_ms; waited += 10) {
        if (PeekMessageA(&message, window, WM_GP_SRQ, WM_GP_SRQ, PM_REMOVE)) return message.wParam;
        pause_10ms();
    }
    return 0;
}

static void identify(void) {
    const char *const instruments[] = {MULTIMETER, POWER_SUPPLY, DIGITIZER};
    char answer[256];
    size_t i;

    printf("\n== identify each instrument\n");
    for (i = 0; i < sizeof instruments / sizeof instruments[0]; i++)
        if (query(instruments[i], "*IDN?", answer, sizeof answer) == 0) show("*IDN?", answer);
}

static void power_supply(void) {
    char answer[64];

    printf("\n== set and read the power supply\n");
    step("gp_wrt(\"" POWER_SUPPLY "\", \"VOLT 5.0\")", gp_wrt(POWER_SUPPLY, "VOLT 5.0"));
    step("gp_wrt(\"" POWER_SUPPLY "\", \"CURR 0.25\")", gp_wrt(POWER_SUPPLY, "CURR 0.25"));
    step("gp_wrt(\"" POWER_SUPPLY "\", \"OUTP 1\")", gp_wrt(POWER_SUPPLY, "OUTP 1"));
    if (query(POWER_SUPPLY, "VOLT?", answer, sizeof answer) == 0) show("VOLT?", answer);
    if (query(POWER_SUPPLY, "CURR?", answer, sizeof answer) == 0) show("CURR?", answer);

    /* Out of range: the supply keeps its value and queues an error. */
    step("gp_wrt(\"" POWER_SUPPLY "\", \"VOLT 40\")", gp_wrt(POWER_SUPPLY, "VOLT 40"));
    if (query(POWER_SUPPLY, "SYST:ERR?", answer, sizeof answer) == 0) show("SYST:ERR?", answer);
    if (query(POWER_SUPPLY, "VOLT?", answer, sizeof answer) == 0) show("VOLT?", answer);
}

static void multimeter(void) {
    char answer[64];
    unsigned char status_byte = 0;
    int status = 0, waited;

    printf("\n== trigger and read the multimeter\n");
    step("gp_wrt(\"" MULTIMETER "\", \":FUNC VOLT:DC\")", gp_wrt(MULTIMETER, ":FUNC VOLT:DC"));
    /* Group execute trigger to the addressed multimeter only: it takes a
       reading. */
    step("gp_trg(\"" MULTIMETER "\")", gp_trg(MULTIMETER));
    /* Serial-poll until the message-available bit (MAV, 0x10) says that the
       reading is there, for at most 2 s. */
    for (waited = 0; waited < 2000 && !(status_byte & 0x10); waited += 10) {
        status = gp_rds(MULTIMETER, &status_byte);
        if (status != 0) break;
        if (!(status_byte & 0x10)) pause_10ms();
    }
    printf("%-44s %d (status byte 0x%02X)\n", "gp_rds(\"" MULTIMETER "\") until MAV", status, status_byte);
    if (!(status_byte & 0x10)) {
        failures++;
        return;
    }
    memset(answer, 0, sizeof answer);
    if (step("gp_red(\"" MULTIMETER "\")", gp_red(MULTIMETER, answer, sizeof answer - 1)) == 0) show("reading", answer);
}

/* The length of a definite-length block's header ('#', n, n digits) and of
   its data, or 0 when the bytes do not start with one. */
static size_t block_header(const unsigned char *bytes, size_t count, size_t *length) {
    size_t digits, i;

    if (count < 2 || bytes[0] != '#' || bytes[1] < '1' || bytes[1] > '9') return 0;
    digits = (size_t)(bytes[1] - '0');
    if (count < 2 + digits) return 0;
    *length = 0;
    for (i = 2; i < 2 + digits; i++) {
        if (bytes[i] < '0' || bytes[i] > '9') return 0;
        *length = *length * 10 + (size_t)(bytes[i] - '0');
    }
    return 2 + digits;
}

/*
 * The digitizer answers :WAV:DATA? with an IEEE 488.2 definite-length block:
 * '#', one digit n, n digits of length, then that many bytes of samples
 * (16-bit, little-endian).  A staged transfer fetches it in pieces of any
 * size: gp_tfrins returns 0 for a full piece and 24 for a piece that came
 * short because the message ended.  gp_tfrend closes the transfer.
 */
static void digitizer(void) {
    static unsigned char block[65536];
    const unsigned piece = 256;
    size_t received = 0, header = 0, length = 0, samples, i;
    int status, pieces = 0;
    long low = 0, high = 0;

    printf("\n== fetch the digitizer waveform as a block transfer\n");
    step("gp_wrt(\"" DIGITIZER "\", \":WAV:POIN 500\")", gp_wrt(DIGITIZER, ":WAV:POIN 500"));
    if (step("gp_wrt(\"" DIGITIZER "\", \":WAV:DATA?\")", gp_wrt(DIGITIZER, ":WAV:DATA?")) != 0) return;
    if (step("gp_tfrinit(\"" DIGITIZER "\")", gp_tfrinit(DIGITIZER)) != 0) return;
    memset(block, 0, sizeof block);
    do {
        status = gp_tfrins(piece, block + received);
        if (status != 0 && status != GPCARD_SHORT_PIECE) break;
        received += piece; /* a short piece leaves the rest cleared */
        pieces++;
        if (header == 0) header = block_header(block, received, &length);
        /* Stop when the message ended, or once the whole block is in. */
    } while (status == 0 && (header == 0 || received < header + length) && received + piece <= sizeof block);
    printf("%-44s %d (%d pieces of %u bytes)\n", "gp_tfrins(...)", status, pieces, piece);
    step("gp_tfrend()", gp_tfrend());

    if (header == 0 || header + length > received) {
        step("a whole definite-length block", -1);
        return;
    }
    samples = length / 2;
    for (i = 0; i < samples; i++) {
        const unsigned char *p = block + header + 2 * i;
        long value = (long)(short)(p[0] | (p[1] << 8));
        if (i == 0 || value < low) low = value;
        if (i == 0 || value > high) high = value;
    }
    printf("    block: %zu data bytes, %zu samples, min %ld, max %ld\n", length, samples, low, high);
}

/*
 * A service request, end to end.  The digitizer is told to request service
 * when an operation completes: *ESE 1 enables operation complete in its
 * event register, and *SRE 32 lets that event summary raise SRQ.  A trigger
 * starts an acquisition, and *OPC marks its end.  gp_srq arms a one-shot
 * notice: the library posts WM_GP_SRQ to our window when the SRQ line comes
 * up.  A serial poll of every instrument then finds out who asked (bit 6,
 * 0x40), and reading *ESR? clears the event and so the request.
 */
static void service_request(void) {
    const char *const instruments[] = {MULTIMETER, POWER_SUPPLY, DIGITIZER};
    unsigned char status_bytes[3] = {0, 0, 0};
    char answer[64];
    HWND window = make_window();
    WPARAM notice;
    size_t i;

    printf("\n== a service request as a window message, and a serial poll\n");
    if (window == NULL) {
        step("make a message window", -1);
        return;
    }
    step("gp_wrt(\"" DIGITIZER "\", \"*CLS;*ESE 1;*SRE 32\")", gp_wrt(DIGITIZER, "*CLS;*ESE 1;*SRE 32"));
    step("gp_srq(window, 1)", gp_srq(window, 1));
    step("gp_trg(\"" DIGITIZER "\")", gp_trg(DIGITIZER));
    step("gp_wrt(\"" DIGITIZER "\", \"*OPC\")", gp_wrt(DIGITIZER, "*OPC"));

    notice = wait_for_srq(window, 5000);
    printf("%-44s %s\n", "WM_GP_SRQ", notice == GP_SRQ_NOTICE_1 ? "1 (service request)" : "none in 5 s  <- failed");
    if (notice != GP_SRQ_NOTICE_1) failures++;

    /* One poll of all three: one status byte per address, in order. */
    if (step("gp_rds(\"" MULTIMETER "," POWER_SUPPLY "," DIGITIZER "\")",
             gp_rds(MULTIMETER "," POWER_SUPPLY "," DIGITIZER, status_bytes)) == 0)
        for (i = 0; i < 3; i++)
            printf("    %-3s status byte 0x%02X%s\n", instruments[i], status_bytes[i],
                   (status_bytes[i] & 0x40) ? "  (requested service)" : "");

    if (query(DIGITIZER, "*ESR?", answer, sizeof answer) == 0) show("*ESR?", answer);
    step("gp_srq(window, 0)", gp_srq(window, 0));
    drop_window(window);
}

int main(void) {
    unsigned short first, base, second;

    printf("== the card\n");
    /* Our own address is 0; the instruments are elsewhere on the bus. */
    step("gp_init(0, 0, 0)", gp_init(0, 0, 0));
    if (step("gp_cardinfo(...)", gp_cardinfo(&first, &base, &second)) != 0) {
        printf(
            "no card: the card is looked for when the library is loaded; start gpcard-sim\n"
            "(with the same GPCARD_DEVICE_DIR) first, or restart this program\n");
        return 1;
    }
    printf("    port base 0x%04X\n", base);
    step("gp_tmout(2)", gp_tmout(2)); /* a device that stays silent costs 2 s, not forever */
    step("gp_cli()", gp_cli());       /* interface clear: we are the controller in charge */
    step("gp_ren()", gp_ren());       /* remote enable */

    identify();
    power_supply();
    multimeter();
    service_request();
    digitizer();

    step("gp_lcl(\"" MULTIMETER "," POWER_SUPPLY "," DIGITIZER "\")",
         gp_lcl(MULTIMETER "," POWER_SUPPLY "," DIGITIZER));
    printf("\n%s: %d failed step%s\n", failures == 0 ? "session complete" : "session FAILED", failures,
           failures == 1 ? "" : "s");
    return failures == 0 ? 0 : 1;
}
