// The cost of one request through simulation/gpcard.dll under Wine, against
// its honest floor: a bare overlapped Winsock ping-pong of the same bytes
// (the request header of gp_ren, the 16-byte reply) with the same gpcard-sim
// over its own proven connection.  Both run interleaved in one process: R
// rounds of N calls each, and each side's median round is reported, with the
// ratio DLL / bare (scripts/bench-simulation.sh runs it; docs/benchmarks.md).
// A third loop adds to the ping-pong the event that the library makes for
// each request (made, signalled, closed), which under Wine costs round trips
// to its server that the kernel driver's path pays as well.
//
//   gpcard_simulation_perf.exe [N [R]]      GPCARD_CONNECTION must be set
#include <winsock2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "connection_file.h"
#include "gpcard.h"
#include "hmac_sha256.h"
#include "protocol.h"
#include "wire_codec.h"
#include "wire_proof.h"

namespace {

double Now() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

bool Exactly(SOCKET s, char* into, int size) {
    for (int got = 0; got < size;) {
        const int n = recv(s, into + got, size - got, 0);
        if (n <= 0) return false;
        got += n;
    }
    return true;
}

// A connection of its own, proven with blocking calls, then overlapped.
SOCKET ProvenSocket(const gpcard::wire::Connection& c) {
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(c.port);
    address.sin_addr.s_addr = inet_addr(c.host);
    const BOOL no_delay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay), sizeof no_delay);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return INVALID_SOCKET;
    gpcard::wire::Nonce nonce;
    uint8_t hello[gpcard::wire::kClientHelloSize], proof[gpcard::wire::kServerProofSize];
    gpcard::wire::Tag tag;
    gpcard::wire_client::SystemRandom(nonce, sizeof nonce);
    gpcard::wire::EncodeClientHello(nonce, hello);
    if (send(s, reinterpret_cast<char*>(hello), sizeof hello, 0) != sizeof hello ||
        !Exactly(s, reinterpret_cast<char*>(proof), sizeof proof) ||
        !gpcard::wire::CheckServerProof(c.secret, nonce, proof, tag) ||
        send(s, reinterpret_cast<char*>(tag), sizeof tag, 0) != sizeof tag)
        return INVALID_SOCKET;
    return s;
}

// One request and its reply, each an overlapped operation waited for on its
// event, as an overlapped caller of the card does.
bool PingPong(SOCKET s, HANDLE event, uint32_t id) {
    uint8_t request[gpcard::wire::kHeaderSize], reply[gpcard::wire::kHeaderSize];
    gpcard::wire::EncodeRequestHeader({id, gpcard::IOCTL_GP_REMOTE_ENABLE, 0, 0}, request);
    WSABUF out{sizeof request, reinterpret_cast<char*>(request)};
    WSABUF in{sizeof reply, reinterpret_cast<char*>(reply)};
    WSAOVERLAPPED o{};
    o.hEvent = event;
    DWORD done = 0, flags = 0;
    if (WSASend(s, &out, 1, &done, 0, &o, nullptr) != 0 && WSAGetLastError() != WSA_IO_PENDING) return false;
    if (!WSAGetOverlappedResult(s, &o, &done, TRUE, &flags)) return false;
    for (DWORD got = 0; got < sizeof reply; got += done) {
        in.buf = reinterpret_cast<char*>(reply) + got;
        in.len = sizeof reply - got;
        o = WSAOVERLAPPED{};
        o.hEvent = event;
        flags = 0;
        if (WSARecv(s, &in, 1, &done, &flags, &o, nullptr) != 0) {
            if (WSAGetLastError() != WSA_IO_PENDING) return false;
            WaitForSingleObject(event, INFINITE);
            if (!WSAGetOverlappedResult(s, &o, &done, FALSE, &flags) || done == 0) return false;
        }
    }
    return gpcard::wire::DecodeReplyHeader(reply).id == id;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const char* path = std::getenv("GPCARD_CONNECTION");
    std::ifstream in(path != nullptr ? path : "", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    gpcard::wire::Connection c{};
    if (!gpcard::wire::ParseConnectionFile(text.str(), &c)) {
        std::fprintf(stderr, "simulation_perf: GPCARD_CONNECTION names no connection file\n");
        return 2;
    }
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    const SOCKET bare = ProvenSocket(c);
    const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (bare == INVALID_SOCKET || gp_ren() != 0) {
        std::fprintf(stderr, "simulation_perf: no simulated card\n");
        return 1;
    }
    std::vector<double> dll, floor, with_event;
    uint32_t id = 1;
    for (int r = 0; r < rounds; ++r) {
        double start = Now();
        for (int i = 0; i < n; ++i)
            if (!PingPong(bare, event, id++)) return 1;
        floor.push_back((Now() - start) / n);
        // The same, with the event that each of the library's requests makes,
        // has signalled at its end and closes, as on the kernel driver's path.
        start = Now();
        for (int i = 0; i < n; ++i) {
            const HANDLE own = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            if (!PingPong(bare, event, id++)) return 1;
            SetEvent(own);
            CloseHandle(own);
        }
        with_event.push_back((Now() - start) / n);
        start = Now();
        for (int i = 0; i < n; ++i)
            if (gp_ren() != 0) return 1;
        dll.push_back((Now() - start) / n);
    }
    const double d = Median(dll), f = Median(floor), e = Median(with_event);
    std::printf("simulation_perf: %d rounds of %d calls, medians\n", rounds, n);
    std::printf("  gp_ren through simulation/gpcard.dll          %8.1f us\n", d * 1e6);
    std::printf("  bare overlapped Winsock ping-pong             %8.1f us\n", f * 1e6);
    std::printf("  the same with the request's own event         %8.1f us\n", e * 1e6);
    std::printf("  ratio to the bare ping-pong                   %8.2f  (goal: at most 1.30)\n", d / f);
    std::printf("  ratio to the ping-pong with the event         %8.2f\n", d / e);
    return 0;
}
