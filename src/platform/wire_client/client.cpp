#include "client.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "counted.h"
#include "wire_codec.h"

namespace gpcard::wire_client {
namespace {

constexpr uint32_t kErrorOperationAborted = 995;
constexpr uint32_t kErrorIoPending = 997;
constexpr uint32_t kErrorDeviceNotConnected = 1167;

using Held = Counted<Completion>;

}  // namespace

bool SendAll(Transport& transport, const ConstBytes* parts, int count) {
    ConstBytes rest[4];
    if (count > 4) return false;
    std::memcpy(rest, parts, sizeof(ConstBytes) * static_cast<std::size_t>(count));
    int at = 0;
    while (at < count) {
        std::size_t sent = 0;
        const Transport::Io io = transport.Send(rest + at, count - at, &sent);
        if (io == Transport::Io::Lost) return false;
        if (io == Transport::Io::WouldBlock) {
            if (transport.AwaitWritable() != Transport::Wait::Ready) return false;
            continue;
        }
        while (at < count && sent >= rest[at].size) sent -= rest[at++].size;
        if (at < count) {
            rest[at].data += sent;
            rest[at].size -= sent;
        }
    }
    return true;
}

bool ReceiveExactly(Transport& transport, uint8_t* into, std::size_t size, int timeout_ms) {
    while (size > 0) {
        std::size_t got = 0;
        const Transport::Io io = transport.Receive(into, size, &got);
        if (io == Transport::Io::Lost) return false;
        if (io == Transport::Io::Done) {
            into += got;
            size -= got;
            continue;
        }
        // The time limit is per wait: a peer that trickles a byte at a time
        // is still bounded by size waits.
        const Transport::Wait wait = transport.AwaitReadable(timeout_ms);
        if (wait == Transport::Wait::TimedOut || wait == Transport::Wait::Lost) return false;
    }
    return true;
}

struct Client::Impl {
    enum class State { Open, Lost, Closed };
    // Left: the caller's own request has ended, and its read role is given
    // back already.
    enum class Step { Again, Lost, More, Left };
    struct Outstanding {
        uint32_t id;
        Completion* request;  // one reference held
        bool pending_seen;
    };
    // A caller parked until its request is answered or the read role is
    // handed to it; whoever ends the wait takes it off the list first.
    struct Waiter {
        uint32_t id;
        Waiter* next = nullptr;
        bool reads = false;  // woken to hold the read role, not answered
        Parking parked;
    };

    explicit Impl(Transport* t) : transport(t) {}
    ~Impl() {
        for (std::size_t i = 0; i < count; ++i) outstanding[i].request->Release();
        std::free(outstanding);
        delete transport;
    }

    // With mutex held.  Requests owed a reply, in a plain array: a handful
    // at most in practice, and kept capacity means no allocation per request.
    Outstanding* Find(uint32_t id) {
        for (std::size_t i = 0; i < count; ++i)
            if (outstanding[i].id == id) return &outstanding[i];
        return nullptr;
    }
    // With mutex held; the reference goes to the caller.
    Completion* Erase(Outstanding* at) {
        Completion* request = at->request;
        *at = outstanding[--count];
        return request;
    }
    bool Append(uint32_t id, Completion* request) {
        if (count == capacity) {
            const std::size_t grown = capacity == 0 ? 16 : capacity * 2;
            void* more = std::realloc(outstanding, grown * sizeof(Outstanding));
            if (more == nullptr) return false;
            outstanding = static_cast<Outstanding*>(more);
            capacity = grown;
        }
        request->Retain();
        outstanding[count++] = Outstanding{id, request, false};
        return true;
    }

    // With mutex held, once the request of `id` is answered: ends its
    // caller's wait.  What it returns is woken once the mutex is dropped
    // (Parking::Wake), so that the caller does not wake into a held lock.
    Parking* NotifyWaiter(uint32_t id) {
        for (Waiter** at = &waiting; *at != nullptr; at = &(*at)->next) {
            Waiter* const w = *at;
            if (w->id != id) continue;
            *at = w->next;
            return w->parked.Unpark();
        }
        return nullptr;
    }
    // With mutex held and the role free: handed to a waiting caller, which
    // wakes holding it, else to the background reader when replies are
    // still owed.  What it returns is woken once the mutex is dropped.
    Parking* PassRoleOn() {
        if (waiting != nullptr) {
            Waiter* const w = waiting;
            waiting = w->next;
            w->reads = true;
            reading = true;
            return w->parked.Unpark();
        }
        if (count != 0) background.NotifyOne();
        return nullptr;
    }
    // Drops the mutex, then wakes the parked caller that a hand-over under
    // it named (if any), so that the caller does not wake into a held lock.
    void UnlockAndWake(Parking* parked) {
        mutex.Unlock();
        Parking::Wake(parked);
    }
    // Drops the role (mutex held) and hands it on, then the mutex.
    void LeaveRoleAndUnlock() {
        reading = false;
        UnlockAndWake(PassRoleOn());
    }

    Refusal Submit(Completion* request) {
        uint32_t id;
        bool holds_role;
        {
            MutexLock lock(mutex);
            if (state != State::Open) return state == State::Lost ? Refusal::Lost : Refusal::Closed;
            // Cancelled requests keep their ids until the driver's reply comes.
            while (Find(next_id) != nullptr) ++next_id;
            id = next_id++;
            if (!Append(id, request)) return Refusal::NoMemory;
            // A free read role is taken now, so that a lone caller reads its
            // reply without locking again; a send that has to wait gives it
            // back (AwaitWritable).
            holds_role = !reading;
            if (holds_role) reading = true;
        }
        if (!Send(id, *request, holds_role)) Lose();
        AwaitAnswer(id, request, holds_role);
        return Refusal::None;
    }

    // The caller's wait inside the call: read while nobody else reads (the
    // role already held if `holds_role`), else sleep until the reader answers
    // this request or passes the role on.
    void AwaitAnswer(uint32_t id, Completion* own, bool holds_role) {
        if (!holds_role && !TakeRoleOrAwait(id, own)) return;
        // Read at least once: the request was not answered when the role was
        // taken, and its reply, a cancel and the connection's end each make
        // the stream readable.
        do {
            const Step step = ReadStep(own);
            if (step == Step::Left) return;
            if (step == Step::Lost) Lose();
        } while (!own->Answered());
        LeaveCallerBuffer(own);
        mutex.Lock();
        LeaveRoleAndUnlock();
    }

    // False once the request is answered, true when the read role is the
    // caller's: taken free, or handed to it while it was parked.
    bool TakeRoleOrAwait(uint32_t id, Completion* own) {
        for (;;) {
            Waiter me{id, nullptr, false, {}};
            mutex.Lock();
            if (own->Answered()) {
                mutex.Unlock();
                return false;
            }
            if (!reading) {
                reading = true;
                mutex.Unlock();
                return true;
            }
            me.next = waiting;
            waiting = &me;
            mutex.Unlock();
            me.parked.Park(mutex);
            if (!me.reads) {
                if (own->Answered()) return false;  // NotifyWaiter, EndAll
                continue;
            }
            if (!own->Answered()) return true;
            // Handed the role with its request ended meanwhile (a cancel, the
            // connection's end): the role goes on.
            mutex.Lock();
            LeaveRoleAndUnlock();
            return false;
        }
    }

    bool Cancel(const void* key) {
        bool any = false;
        {
            MutexLock lock(mutex);
            for (std::size_t i = 0; i < count; ++i) {
                Outstanding& o = outstanding[i];
                if (key != nullptr && o.request->CancelKey() != key) continue;
                if (o.request->Finish(kErrorOperationAborted, 0)) {
                    any = true;
                    Parking::Wake(NotifyWaiter(o.id));
                }
            }
        }
        if (any) transport->Wake();  // a cancelled caller may be the one reading
        return any;
    }

    static void RunReader(void* self) { static_cast<Impl*>(self)->ReadInBackground(); }

    void ReadInBackground() {
        transport->PrepareReaderThread();
        mutex.Lock();
        for (;;) {
            while (state == State::Open && (reading || count == 0 || (waiting != nullptr && blocked_senders == 0)))
                background.Wait(mutex);
            if (state != State::Open) break;
            reading = true;
            while (state == State::Open && count != 0) {
                mutex.Unlock();
                if (ReadStep(nullptr) == Step::Lost) Lose();
                mutex.Lock();
            }
            reading = false;
            if (state != State::Open) break;
            if (Parking* const next = PassRoleOn(); next != nullptr) {
                UnlockAndWake(next);
                mutex.Lock();
            }
        }
        mutex.Unlock();
    }

    // Ends every outstanding request with `error` and enters `next`; a
    // closed connection stays closed.
    void EndAll(State next, uint32_t error) {
        Outstanding* ended;
        std::size_t ended_count;
        {
            MutexLock lock(mutex);
            if (state == State::Closed || (state == State::Lost && next == State::Lost)) return;
            state = next;
            ended = outstanding;
            ended_count = count;
            outstanding = nullptr;
            count = capacity = 0;
        }
        for (std::size_t i = 0; i < ended_count; ++i) {
            ended[i].request->Finish(error, 0);
            ended[i].request->Release();
        }
        std::free(ended);
        MutexLock lock(mutex);
        while (waiting != nullptr) {
            Waiter* const w = waiting;
            waiting = w->next;
            Parking::Wake(w->parked.Unpark());
        }
        background.NotifyAll();
    }

    // A reader blocked in its wait sees the shut stream at once.
    void Lose() {
        EndAll(State::Lost, kErrorDeviceNotConnected);
        transport->Shut();
    }

    // Closing: the outstanding requests end as aborted and the reader stops.
    void Close() {
        EndAll(State::Closed, kErrorOperationAborted);
        transport->Shut();
        reader.Join();
    }

    // The whole request goes out under the write lock, so requests of several
    // threads never interleave on the stream.  A driver that stops reading
    // until its replies are taken blocks the sender; the background reader
    // then reads for it.
    bool Send(uint32_t id, Completion& request, bool& holds_role) {
        uint8_t header[wire::kHeaderSize];
        const ConstBytes input = request.Input();
        wire::EncodeRequestHeader({.id = id,
                                   .code = request.RequestCode(),
                                   .input_length = static_cast<uint32_t>(input.size),
                                   .output_size = request.OutputSize()},
                                  header);
        ConstBytes parts[2] = {{header, sizeof header}, input};
        int left = input.size == 0 ? 1 : 2;
        ConstBytes* at = parts;
        std::size_t rest = sizeof header + input.size;
        MutexLock lock(write_mutex);
        while (left > 0) {
            std::size_t sent = 0;
            const Transport::Io io = transport->Send(at, left, &sent);
            if (io == Transport::Io::Lost) return false;
            if (io == Transport::Io::WouldBlock) {
                if (!AwaitWritable(holds_role)) return false;
                continue;
            }
            if (sent == rest) return true;  // the common case: all of it at once
            rest -= sent;
            while (left > 0 && sent >= at->size) {
                sent -= at->size;
                ++at;
                --left;
            }
            if (left > 0) {
                at->data += sent;
                at->size -= sent;
            }
        }
        return true;
    }

    // The sender's read role, if it holds one, goes back first: replies
    // that the driver waits to be taken are read meanwhile.
    bool AwaitWritable(bool& holds_role) {
        {
            MutexLock lock(mutex);
            ++blocked_senders;
            if (holds_role) {
                reading = false;
                holds_role = false;
            }
            if (!reading) background.NotifyOne();
        }
        const bool ready = transport->AwaitWritable() == Transport::Wait::Ready;
        MutexLock lock(mutex);
        --blocked_senders;
        return ready;
    }

    // Only the holder of the read role calls this.  Takes what is staged, or
    // waits for the stream (or a wake-up) and reads what is there; either up
    // to the end of one reply.
    Step ReadStep(Completion* own) {
        if (staged_at == staged_end) {
            switch (transport->AwaitReadable(-1)) {
                case Transport::Wait::Ready:
                    break;
                case Transport::Wait::Lost:
                    return Step::Lost;
                default:
                    return Step::Again;
            }
            if (const Step step = ReadStream(own); step != Step::More) return step;
        }
        return TakeStaged(own);
    }

    // A long rest of an output goes straight where it belongs; anything else
    // into the staging buffer (More: take it), so that a header and a short
    // output, or the replies of several threads, come in one read.
    Step ReadStream(Completion* own) {
        for (;;) {
            const bool direct = body && body_count - body_got >= sizeof staging;
            uint8_t* const into = direct ? body_at + body_got : staging;
            const std::size_t want = direct ? body_count - body_got : sizeof staging;
            std::size_t got = 0;
            switch (transport->Receive(into, want, &got)) {
                case Transport::Io::Lost:
                    return Step::Lost;  // the end of the stream, also in the middle of a reply
                case Transport::Io::WouldBlock:
                    return Step::Again;
                case Transport::Io::Done:
                    break;
            }
            if (!direct) {
                staged_at = 0;
                staged_end = got;
                return Step::More;
            }
            if (const Step step = Received(got, own); step != Step::More) return step;
        }
    }

    // The staged bytes, up to the end of one reply.
    Step TakeStaged(Completion* own) {
        while (staged_at < staged_end) {
            // A whole header in the staging buffer is decoded where it lies.
            if (!body && head_got == 0 && staged_end - staged_at >= sizeof head) {
                const uint8_t* const header = staging + staged_at;
                staged_at += sizeof head;
                if (const Step step = TakeHeader(header, own); step != Step::More) return step;
                continue;
            }
            uint8_t* const into = body ? body_at + body_got : head + head_got;
            const std::size_t want = body ? body_count - body_got : sizeof head - head_got;
            const std::size_t taken = want < staged_end - staged_at ? want : staged_end - staged_at;
            std::memcpy(into, staging + staged_at, taken);
            staged_at += taken;
            if (const Step step = Received(taken, own); step != Step::More) return step;
        }
        return Step::Again;
    }

    // Counts the bytes just read into the reply header or body: the step
    // that ends this read, or More while the part being read is not whole.
    Step Received(std::size_t got, Completion* own) {
        if (body) {
            body_got += got;
            if (body_got < body_count) return Step::More;
            return EndBody(own);
        }
        head_got += got;
        if (head_got < sizeof head) return Step::More;
        head_got = 0;
        return TakeHeader(head, own);
    }

    // A whole reply header is in: More when its output is to be read, Lost
    // for a protocol fault, Left when it ended the caller's own request.
    [[gnu::always_inline]] Step TakeHeader(const uint8_t* header, Completion* own) {
        const wire::ReplyHeader reply = wire::DecodeReplyHeader(header);
        const bool pending = reply.kind == wire::kReplyPending;
        mutex.Lock();
        Outstanding* o = Find(reply.id);
        if (o == nullptr) return UnlockWith(Step::Lost);
        if (pending) {
            if (reply.error != 0 || reply.count != 0 || o->pending_seen) return UnlockWith(Step::Lost);
            o->pending_seen = true;
            if (own == nullptr || o->request != own) {
                o->request->MarkPending();
                return AnsweredOtherAndUnlock(reply.id);
            }
            const Held request(*o->request);
            mutex.Unlock();
            request->MarkPending();
            return Step::Again;
        }
        if (reply.kind != wire::kReplyCompleted || reply.count > o->request->OutputSize() ||
            reply.error == kErrorIoPending) {
            // A finished request carrying the pending error would look
            // pending to its caller forever.
            return UnlockWith(Step::Lost);
        }
        if (reply.count != 0) {
            // The id stays reserved until the output is read.  Output of the
            // reader's own request, read while it waits inside the call,
            // goes straight to its caller's buffer.
            body = Held(*o->request);
            body_id = reply.id;
            body_error = reply.error;
            body_count = reply.count;
            body_got = 0;
            body_in_place = own != nullptr && body.get() == own && reply.error == 0;
            body_at = body_in_place ? own->CallerOutput() : body->SystemOutput();
            mutex.Unlock();
            return Step::More;
        }
        const bool seen_pending = o->pending_seen;
        const Held request = Held::Adopt(Erase(o));  // the list's reference
        if (own != nullptr && request.get() == own) {
            // The role goes on at once, so that the caller ends its call
            // without locking again; nothing of the reading state is
            // touched after this.
            LeaveRoleAndUnlock();
            request->Finish(reply.error, 0);
            return Step::Left;
        }
        if (!seen_pending) {
            request->Finish(reply.error, 0);
            return AnsweredOtherAndUnlock(reply.id);
        }
        // The end of a request left pending, whose caller has returned: its
        // output is copied to that caller now, not under the lock.
        mutex.Unlock();
        request->Finish(reply.error, 0);
        return Step::Again;
    }

    Step UnlockWith(Step step) {
        mutex.Unlock();
        return step;
    }

    // With mutex held, another caller's request just answered (nothing is
    // copied to that caller's buffer by its end: the caller is still inside
    // its call): its wait ends in the same hold of the lock, and it is woken
    // once the lock is dropped.
    Step AnsweredOtherAndUnlock(uint32_t id) {
        UnlockAndWake(NotifyWaiter(id));
        return Step::Again;
    }

    // The output of the reply in hand is all in: Left when it ended the
    // caller's own request, else Again.
    Step EndBody(Completion* own) {
        const Held request = static_cast<Held&&>(body);
        const uint32_t id = body_id, error = body_error, bytes = body_count;
        const bool in_place = body_in_place;
        mutex.Lock();
        bool seen_pending = true;
        if (Outstanding* o = Find(id); o != nullptr) {
            seen_pending = o->pending_seen;
            Erase(o)->Release();
        }
        if (own != nullptr && request.get() == own) {
            LeaveRoleAndUnlock();
            if (in_place)
                request->FinishInPlace(bytes);
            else
                request->Finish(error, bytes);
            return Step::Left;
        }
        if (!seen_pending) {
            request->Finish(error, bytes);
            return AnsweredOtherAndUnlock(id);
        }
        mutex.Unlock();
        request->Finish(error, bytes);
        return Step::Again;
    }

    // The caller leaves the role in the middle of its own output (cancelled):
    // the rest of it goes to the system buffer, never to the caller's.
    void LeaveCallerBuffer(Completion* own) {
        if (body && body_in_place && body.get() == own) {
            body_in_place = false;
            body_at = body->SystemOutput();
        }
    }

    Transport* const transport;
    Mutex mutex;
    Outstanding* outstanding = nullptr;
    std::size_t count = 0, capacity = 0;
    Waiter* waiting = nullptr;  // callers asleep in AwaitAnswer, on their own stacks
    Condition background;
    bool reading = false;  // someone holds the read role
    int blocked_senders = 0;
    uint32_t next_id = 1;
    State state = State::Open;
    Mutex write_mutex;
    Thread reader;
    std::atomic<bool> abandoned{false};

    // The reply being read, kept across holders of the read role.
    uint8_t head[wire::kHeaderSize] = {};
    // Bytes read from the stream and not yet taken: staging[staged_at, staged_end).
    uint8_t staging[256];
    std::size_t staged_at = 0, staged_end = 0;
    std::size_t head_got = 0;
    Held body;
    uint32_t body_id = 0, body_error = 0, body_count = 0;
    std::size_t body_got = 0;
    uint8_t* body_at = nullptr;
    bool body_in_place = false;
};

Client::Client(Transport* transport) {
    void* memory = std::malloc(sizeof(Impl));
    if (memory != nullptr)
        impl_ = new (memory) Impl(transport);
    else
        delete transport;
}

Client::~Client() {
    if (impl_ == nullptr) return;
    if (impl_->abandoned) {
        delete impl_->transport;
        return;
    }
    impl_->Close();
    impl_->~Impl();
    std::free(impl_);
}

bool Client::Start() { return impl_ != nullptr && impl_->reader.Start(&Impl::RunReader, impl_); }

Client::Refusal Client::Submit(Completion* request) {
    if (impl_ == nullptr) return Refusal::NoMemory;
    if (impl_->abandoned) return Refusal::Lost;
    return impl_->Submit(request);
}

bool Client::Cancel(const void* key) { return impl_ != nullptr && !impl_->abandoned && impl_->Cancel(key); }

void Client::Close() {
    if (impl_ != nullptr && !impl_->abandoned) impl_->Close();
}

void Client::Abandon() {
    if (impl_ == nullptr) return;
    impl_->abandoned = true;
    impl_->reader.Forget();
}

}  // namespace gpcard::wire_client
