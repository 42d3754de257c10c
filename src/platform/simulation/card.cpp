#include "card.h"

#include <atomic>
#include <cstdlib>

#include "connection.h"
#include "heap.h"
#include "overlapped_request.h"

namespace gpcard::simulation {

class Card {
   public:
    Card(HANDLE identity_event, bool is_overlapped) : identity(identity_event), overlapped(is_overlapped) {}
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    const HANDLE identity;
    const bool overlapped;
    LONG references = 1;
    INIT_ONCE once{};  // INIT_ONCE_STATIC_INIT
    std::atomic<wire_client::Client*> client{nullptr};

    // The requests issued on the handle and not yet seen finished, retained,
    // for CancelIo (which cancels by thread).
    SRWLOCK issued_lock{};
    OverlappedRequest** issued = nullptr;
    std::size_t issued_count = 0, issued_capacity = 0;
};

namespace {

constinit std::atomic<bool> g_process_ending{false};

// The open card handles.  An application has one (the library's own); the
// slots are for tests and tools that open more.
constexpr int kCardSlots = 64;
struct Slot {
    HANDLE handle;
    Card* card;
};
constinit SRWLOCK g_slots_lock{};
constinit Slot g_slots[kCardSlots] = {};

class Exclusive {
   public:
    explicit Exclusive(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
    ~Exclusive() { ReleaseSRWLockExclusive(&lock_); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    SRWLOCK& lock_;
};

constexpr ULONG_PTR kStatusPending = 0x103;

// The event a request of that record signals: its own (the low bit only
// tells a completion port to keep out), or the handle's without one.
HANDLE CompletionEvent(const Card* card, const OVERLAPPED* overlapped) {
    const auto event = reinterpret_cast<ULONG_PTR>(overlapped->hEvent) & ~ULONG_PTR{1};
    return event != 0 ? reinterpret_cast<HANDLE>(event) : card->identity;
}

ULONG_PTR LoadStatus(OVERLAPPED* overlapped) {
    return std::atomic_ref<ULONG_PTR>(overlapped->Internal).load(std::memory_order_acquire);
}

// The module cannot be unloaded once it is connected: the connection's reader
// thread runs its code, and DllMain, which closes the connection, may not wait
// for a thread.  Without a module reference (a program that links these
// entries in) nothing happens.
void KeepModuleLoaded() {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&KeepModuleLoaded), &module);
}

BOOL CALLBACK ConnectOnce(PINIT_ONCE, PVOID parameter, PVOID*) {
    auto* card = static_cast<Card*>(parameter);
    wire_client::Client* client = Connect();
    if (client != nullptr) KeepModuleLoaded();
    card->client.store(client, std::memory_order_release);
    return TRUE;
}

wire_client::Client* Connected(Card* card) {
    InitOnceExecuteOnce(&card->once, ConnectOnce, card, nullptr);
    return card->client.load(std::memory_order_acquire);
}

// Drops the finished requests from the list and adds this one; false
// without memory.
bool Track(Card* card, OverlappedRequest* request) {
    Exclusive locked(card->issued_lock);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < card->issued_count; ++i) {
        if (card->issued[i]->Finished())
            card->issued[i]->Release();
        else
            card->issued[kept++] = card->issued[i];
    }
    card->issued_count = kept;
    if (kept == card->issued_capacity) {
        const std::size_t grown = kept == 0 ? 8 : kept * 2;
        void* more = std::realloc(card->issued, grown * sizeof(OverlappedRequest*));
        if (more == nullptr) return false;
        card->issued = static_cast<OverlappedRequest**>(more);
        card->issued_capacity = grown;
    }
    request->Retain();
    card->issued[card->issued_count++] = request;
    return true;
}

BOOL Issue(Card* card, DWORD code, LPVOID input, DWORD input_size, LPVOID output, DWORD output_size, LPDWORD returned,
           LPOVERLAPPED overlapped) {
    wire_client::Client* client = Connected(card);
    if (client == nullptr) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    const HANDLE event = CompletionEvent(card, overlapped);
    OverlappedRequest* request =
        OverlappedRequest::Create(code, input, input_size, output, output_size, overlapped, event);
    if (request == nullptr || !Track(card, request)) {
        if (request != nullptr) request->Release();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // As on Windows, the record is marked pending when the request starts;
    // the event's reset, which Windows makes then too, is made by Return
    // only where it shows (OverlappedRequest::Return).
    std::atomic_ref<ULONG_PTR>(overlapped->Internal).store(kStatusPending, std::memory_order_release);
    const wire_client::Client::Refusal refusal = client->Submit(request);
    // A refused request never reached the driver: it ends here, at once.
    if (refusal != wire_client::Client::Refusal::None) request->Finish(static_cast<uint32_t>(refusal), 0);
    const BOOL result = request->Return(returned);
    const DWORD error = GetLastError();
    request->Release();
    SetLastError(error);
    return result;
}

// A handle opened without FILE_FLAG_OVERLAPPED: the call returns when the
// request has ended.
BOOL IssueAndWait(Card* card, DWORD code, LPVOID input, DWORD input_size, LPVOID output, DWORD output_size,
                  LPDWORD returned) {
    OVERLAPPED own{};
    own.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (own.hEvent == nullptr) return FALSE;
    DWORD count = 0;
    BOOL result = Issue(card, code, input, input_size, output, output_size, &count, &own);
    if (!result && GetLastError() == ERROR_IO_PENDING) result = CardResult(card, &own, &count, TRUE);
    const DWORD error = GetLastError();
    CloseHandle(own.hEvent);
    if (returned != nullptr) *returned = count;
    SetLastError(error);
    return result;
}

void FreeCard(Card* card) {
    if (wire_client::Client* client = card->client.load(std::memory_order_acquire)) EndConnection(client);
    for (std::size_t i = 0; i < card->issued_count; ++i) card->issued[i]->Release();
    std::free(card->issued);
    CloseHandle(card->identity);
    Delete(card);
}

}  // namespace

HANDLE OpenCard(bool overlapped) {
    const HANDLE identity = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (identity == nullptr) return INVALID_HANDLE_VALUE;
    Card* card = New<Card>(identity, overlapped);
    if (card != nullptr) {
        Exclusive locked(g_slots_lock);
        for (Slot& slot : g_slots) {
            if (slot.handle == nullptr) {
                slot = {identity, card};
                return identity;
            }
        }
    }
    Delete(card);
    CloseHandle(identity);
    SetLastError(card != nullptr ? ERROR_TOO_MANY_OPEN_FILES : ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
}

Card* FindCard(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    AcquireSRWLockShared(&g_slots_lock);
    Card* found = nullptr;
    for (const Slot& slot : g_slots) {
        if (slot.handle == handle) {
            found = slot.card;
            InterlockedIncrement(&found->references);
            break;
        }
    }
    ReleaseSRWLockShared(&g_slots_lock);
    return found;
}

void ReleaseCard(Card* card) {
    if (InterlockedDecrement(&card->references) == 0) FreeCard(card);
}

BOOL CardControl(Card* card, DWORD code, LPVOID input, DWORD input_size, LPVOID output, DWORD output_size,
                 LPDWORD returned, LPOVERLAPPED overlapped) {
    if ((input == nullptr && input_size != 0) || (output == nullptr && output_size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Without a record the call waits for the request, on either kind of
    // handle, as Windows lets it.
    if (!card->overlapped || overlapped == nullptr)
        return IssueAndWait(card, code, input, input_size, output, output_size, returned);
    return Issue(card, code, input, input_size, output, output_size, returned, overlapped);
}

BOOL CardResult(Card* card, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait) {
    if (overlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONG_PTR status = LoadStatus(overlapped);
    if (status == kStatusPending) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        // The record is filled before its event is signalled; another waiter
        // may have taken an auto-reset signal, so look again after each wake.
        const HANDLE event = CompletionEvent(card, overlapped);
        while ((status = LoadStatus(overlapped)) == kStatusPending)
            if (WaitForSingleObject(event, INFINITE) == WAIT_FAILED) return FALSE;
    }
    if (transferred != nullptr)
        *transferred =
            std::atomic_ref<ULONG_PTR>(overlapped->InternalHigh).load(std::memory_order_relaxed) & 0xFFFFFFFFu;
    if (status != 0) {
        SetLastError(ErrorFromStatus(status));
        return FALSE;
    }
    return TRUE;
}

BOOL CardCancelOwn(Card* card) {
    wire_client::Client* client = card->client.load(std::memory_order_acquire);
    if (client == nullptr) return TRUE;
    const DWORD own = GetCurrentThreadId();
    for (;;) {
        // One at a time: the cancel ends requests, which may be in the list.
        const void* key = nullptr;
        {
            Exclusive locked(card->issued_lock);
            for (std::size_t i = 0; i < card->issued_count && key == nullptr; ++i) {
                OverlappedRequest* request = card->issued[i];
                if (request->thread() == own && !request->Finished()) key = request->CancelKey();
            }
        }
        if (key == nullptr) return TRUE;
        // False only for a request that is ending by itself just now.
        client->Cancel(key);
    }
}

BOOL CardCancel(Card* card, LPOVERLAPPED overlapped) {
    wire_client::Client* client = card->client.load(std::memory_order_acquire);
    const bool any = client != nullptr && client->Cancel(overlapped);
    // All of them (no record) with none outstanding succeeds, as under Wine.
    if (!any && overlapped != nullptr) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

bool CloseCard(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    if (g_process_ending.load()) {
        for (const Slot& slot : g_slots) {
            if (slot.handle != handle) continue;
            if (wire_client::Client* client = slot.card->client.load()) client->Abandon();
            return true;
        }
        return false;
    }
    Card* card = nullptr;
    {
        Exclusive locked(g_slots_lock);
        for (Slot& slot : g_slots) {
            if (slot.handle == handle) {
                card = slot.card;
                slot = {nullptr, nullptr};
                break;
            }
        }
    }
    if (card == nullptr) return false;
    // A connection still being made is waited for; one not begun never is.
    BOOL first = FALSE;
    if (InitOnceBeginInitialize(&card->once, 0, &first, nullptr) && first) InitOnceComplete(&card->once, 0, nullptr);
    if (wire_client::Client* client = card->client.load(std::memory_order_acquire)) client->Close();
    ReleaseCard(card);
    return true;
}

void MarkProcessEnding() { g_process_ending.store(true); }

}  // namespace gpcard::simulation
