// The socket side of the card: one thread and one event loop for every
// connection.  Requests are read as their bytes arrive and handed to the
// dispatcher; what must wait is kept as data (an operation and its reply)
// and stepped again when the bus changes or its time comes, so held and
// pending requests cost memory, not threads.  Every connection's memory is
// bounded by the limits below.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "dispatcher.h"
#include "wire_proof.h"

namespace gpsim {

class Connection;
struct Waiter;
inline constexpr size_t kWaitKinds = 4;  // the values of WaitsFor

struct ServerLimits {
    // Connections served at once; one more is closed as soon as it is accepted.
    size_t connections = 256;
    // Requests of one connection read and not yet completed; more fail
    // with ERROR_NO_SYSTEM_RESOURCES without being run.
    size_t outstanding = 512;
    // Requests waiting on the whole card: every one is stepped again after
    // each change of the bus, so their number is what a change costs.  Over
    // it a request that would wait fails with ERROR_NO_SYSTEM_RESOURCES; one
    // answered at once is still answered.
    size_t total_outstanding = 8192;
    // Waits each connection may have whatever the others hold: this many of
    // total_outstanding are kept for every connection the card may serve,
    // and only the rest is shared, so no client takes every slot.
    size_t waits_reserved = 8;
    // Bytes one connection may make the daemon hold (replies not yet sent,
    // input read and not yet dispatched, inputs kept whole, inputs of writes
    // still waiting): at it the daemon dispatches no more of that
    // connection's requests and reads no more of its input, and at the
    // replies alone its waiting requests go on no further, until the client
    // has read.  The check comes before each request, so one request's own
    // reply is the most by which it is passed.
    size_t connection_bytes = size_t{8} << 20;
    // Inputs up to this size are kept whole and run at once; a larger write
    // is put on the bus in pieces as its bytes arrive.
    size_t whole_input = size_t{4} << 20;
};

class WireServer {
   public:
    WireServer(int listen_fd, Dispatcher& dispatcher, ServerLimits limits = {});
    ~WireServer();

    // Serves until stop_fd becomes readable.
    void Serve(int stop_fd);
    // Serves an already connected socket as one more connection (tests and
    // the fuzz target drive the server this way, without a listening socket).
    void Adopt(int fd);
    // One turn of the loop, waiting at most max_wait_ms (-1: until
    // something happens) for something to happen; false when the stop
    // descriptor fired.
    bool Turn(int max_wait_ms);
    size_t connections() const { return connections_.size(); }
    // A second listener, for TCP: each of its connections proves that it
    // knows the secret (protocol/wire_proof.h) before a request of it
    // is read; one that fails, says anything else first or takes longer than
    // the time limit is closed, counted and traced (when trace is given).
    void ListenTcp(int fd, const gpcard::wire::Secret& secret, Trace* trace);
    uint64_t proofs_passed() const { return proofs_passed_; }
    uint64_t proofs_failed() const { return proofs_failed_; }
    // Whether a Unix connection's offer of shared rings (protocol/shared_ring.h)
    // is taken; refused, it is an unknown request and the socket serves.
    void AcceptSharedRings(bool accept) { accept_rings_ = accept; }
    // Ends every connection: requests still waiting are completed with
    // ERROR_OPERATION_ABORTED, the replies are sent for as long as the
    // clients take them (half a second at most), and the sockets closed.
    void CloseAll();

    using Timers = std::multimap<TimePoint, Waiter*>;

   private:
    friend class Connection;
    void Setup();
    void AddConnection(int fd, bool proof = false);
    void Accept(int listen_fd, bool proof);
    void ExpireProofs();
    void Sweep();
    int Timeout() const;
    void Watch(Connection& c);
    void Touch(Connection& c);
    // epoll_ctl for fd with these events, the tag telling it in the loop.
    int Control(int op, int fd, uint32_t events, void* tag);
    // The shared rings: work was just done on one, work found on them, and
    // the spin after the last work; -1 when it found nothing.
    void RingWorked() { last_ring_work_ = std::chrono::steady_clock::now(); }
    int SpinOnRings(epoll_event* events, int max_events);
    void ServeRings(std::vector<Connection*>& due);

    int listen_fd_;
    Dispatcher& dispatcher_;
    Bus& bus_;
    ServerLimits limits_;
    int epoll_fd_ = -1;
    int stop_tag_ = 0, listen_tag_ = 0, tcp_tag_ = 0;  // their addresses tell the loop's own descriptors
    int tcp_fd_ = -1;
    gpcard::wire::Secret secret_ = {};
    Trace* proof_trace_ = nullptr;
    size_t proving_ = 0;  // connections whose proof is not done
    uint64_t proofs_passed_ = 0, proofs_failed_ = 0;
    std::vector<unsigned char> buffer_;
    int next_id_ = 1;
    std::list<std::unique_ptr<Connection>> connections_;
    Bus::Versions swept_;  // as the last sweep saw the bus
    uint64_t sweep_ = 0;
    // What a sweep steps, kept from one sweep to the next with their room.
    std::vector<Waiter*> taken_;
    std::vector<Operation*> ops_;
    std::vector<std::optional<Outcome>> results_;
    Timers timers_;
    std::array<size_t, kWaitKinds> waiting_by_kind_{};
    size_t outstanding_ = 0;
    size_t shared_waits_ = 0;  // waits beyond their connections' reserved shares
    size_t SharedWaits() const {
        const size_t reserved = limits_.waits_reserved * limits_.connections;
        return limits_.total_outstanding > reserved ? limits_.total_outstanding - reserved : 0;
    }
    bool sweep_due_ = false;
    // Connections with input kept that they may dispatch without reading,
    // and those something happened to in this turn.
    std::vector<Connection*> ready_, touched_;
    std::vector<Connection*> turn_due_, turn_ready_, turn_touched_;  // the turn's own, see Turn
    uint64_t turn_ = 0;
    std::chrono::steady_clock::time_point next_wake_ = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point accept_paused_until_{};
    std::chrono::steady_clock::time_point last_refusal_note_{};
    bool accept_rings_ = true;
    bool spin_ = false;                  // more than one CPU to spin on
    std::vector<Connection*> rings_;     // the connections on shared rings
    std::vector<Connection*> ring_due_;  // those the rings have work for
    std::chrono::steady_clock::time_point last_ring_work_{};
};

}  // namespace gpsim
