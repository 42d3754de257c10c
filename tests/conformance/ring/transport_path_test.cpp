// The fourth back end runs over the path it is meant to: the host tells how
// many connections took the shared rings and how many made requests on the
// socket.  With GPCARD_SHARED_RING=0 none may take the rings; otherwise none
// may stay on the socket, so a host that refuses the offer fails here.
#include <stdlib.h>
#include <string.h>

#include "conformance.h"
#include "fake_card_host.h"

namespace gpcard_conformance {
namespace {

class TransportPathTest : public CardTest {
   protected:
    // On the rings, on the socket.
    bool Paths(uint32_t (&paths)[2]) {
        const HANDLE card = CreateFileA(CardDevicePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (card == INVALID_HANDLE_VALUE) return false;
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD count = 0;
        BOOL ok = DeviceIoControl(card, kFakeHostPaths, nullptr, 0, paths, sizeof paths, &count, &overlapped);
        if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(card, &overlapped, &count, TRUE);
        CloseHandle(overlapped.hEvent);
        CloseHandle(card);
        return ok && count == sizeof paths;
    }
};

TEST_F(TransportPathTest, EveryConnectionTookTheExpectedPath) {
    // The library's own connection and this case's driver have both made requests.
    ASSERT_EQ(Gp().gp_cli(), 0);
    uint32_t paths[2] = {};
    ASSERT_TRUE(Paths(paths));
    const char* setting = getenv("GPCARD_SHARED_RING");
    const bool rings = setting == nullptr || strcmp(setting, "0") != 0;
    // The library, this case's driver and the asking handle at least.
    EXPECT_GE(rings ? paths[0] : paths[1], 3u) << (rings ? "on the rings" : "on the socket");
    EXPECT_EQ(rings ? paths[1] : paths[0], 0u) << (rings ? "on the socket" : "on the rings");
}

}  // namespace
}  // namespace gpcard_conformance
