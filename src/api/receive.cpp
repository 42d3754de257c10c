// Receiving data: reads in one call, transfers in one call, staged transfers.
// The caller's buffer is the request's output buffer: no copy, no NUL added.
#include "api/addressed.h"
#include "channel/request.h"
#include "gpcard.h"
#include "protocol.h"

using namespace gpcard;

namespace {

// Issues the driver's input requests and turns each outcome into the status the public functions
// return. Calls that take part in addressing send the address list first and go no further if it
// fails or is empty; the others rely on devices addressed earlier. Plain reads return the
// request's status alone, while transfers also compare the bytes moved with the size asked for. A
// staged transfer is begun once with its addresses, fetched piece by piece, then ended.
int32_t ReadInto(DWORD code, void* buffer, DWORD size) { return IssueForStatus(code, {nullptr, 0, buffer, size}); }

// A transfer's status, or `extra` when it succeeded and its count meets `counts`:
// the count of a request whose failure maps to 0 means nothing.
template <class CountRule>
int32_t TransferInto(DWORD code, void* buffer, DWORD size, int32_t extra, CountRule counts) {
    DWORD transferred = 0;
    const RequestResult result = IssueRequest(code, {nullptr, 0, buffer, size}, &transferred);
    // The count is consulted only after success. With 100 bytes wanted and 40 moved, a one-call
    // transfer returns the plain status and a staged piece returns `extra`; with all 100 moved it
    // is the reverse.
    return result.succeeded && counts(transferred, size) ? extra : result.status;
}

}  // namespace

int GPCARD_API wgp_red(const char* addresses, int maxlen, char* buffer, unsigned int size) {
    int32_t status;
    // An empty list returns 0 here with the buffer untouched, which the caller cannot tell from a
    // read that returned 0.
    if (!AddressDevices(addresses, maxlen, AddressFlag, &status)) return status;
    return ReadInto(IOCTL_GP_READ, buffer, size);
}

int GPCARD_API gp_red(const char* addresses, char* buffer, unsigned int size) {
    // A longer string is cut at the limit, not refused; a cut inside "12" would address device 1.
    return wgp_red(addresses, kShortPlainMaxLength, buffer, size);
}

int GPCARD_API gp_red1(char* buffer, unsigned int size) { return ReadInto(IOCTL_GP_READ_1, buffer, size); }

// The address string and its length are ignored: no list is sent, so even a malformed string has
// no effect.
int GPCARD_API wgp_red2(const char*, int, char* buffer, unsigned int size) {
    return ReadInto(IOCTL_GP_READ_2, buffer, size);
}

int GPCARD_API gp_red2(const char* addresses, char* buffer, unsigned int size) {
    return wgp_red2(addresses, kShortPlainMaxLength, buffer, size);
}

int GPCARD_API gp_redrst(void) { return IssueForStatus(IOCTL_GP_READ_RESET); }

int GPCARD_API wgp_tfrin(const char* addresses, int maxlen, void* buffer, unsigned int size) {
    int32_t status;
    if (!AddressDevices(addresses, maxlen, AddressFlag, &status)) return status;
    // A size of 0 counts as full whenever the request succeeds, since 0 >= 0.
    return TransferInto(IOCTL_GP_TRANSFER_IN, buffer, size, GPCARD_BUFFER_FULL,
                        [](DWORD moved, DWORD wanted) { return moved >= wanted; });
}

int GPCARD_API gp_tfrin(const char* addresses, unsigned int size, void* buffer) {
    return wgp_tfrin(addresses, kPlainMaxLength, buffer, size);
}

// The addresses go out here once; the pieces fetched later name none.
int GPCARD_API wgp_tfrinit(const char* addresses, int maxlen) {
    int32_t status;
    if (!AddressDevices(addresses, maxlen, AddressFlag, &status)) return status;
    return IssueForStatus(IOCTL_GP_TRANSFER_IN_INIT);
}

int GPCARD_API gp_tfrinit(const char* addresses) { return wgp_tfrinit(addresses, kPlainMaxLength); }

int GPCARD_API wgp_tfrins(void* buffer, unsigned int size) {
    return TransferInto(IOCTL_GP_TRANSFER_IN_NEXT, buffer, size, GPCARD_SHORT_PIECE,
                        [](DWORD moved, DWORD wanted) { return moved < wanted; });
}

// Size and buffer come in the opposite order to the w-form.
int GPCARD_API gp_tfrins(unsigned int size, void* buffer) { return wgp_tfrins(buffer, size); }

int GPCARD_API wgp_tfrend(void) { return IssueForStatus(IOCTL_GP_TRANSFER_IN_END); }

int GPCARD_API gp_tfrend(void) { return wgp_tfrend(); }
