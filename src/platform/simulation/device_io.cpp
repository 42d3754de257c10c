// CreateFileA, DeviceIoControl, GetOverlappedResult, CancelIo, CancelIoEx
// and CloseHandle: on the card's handle those of card.h, on every other
// handle (and every other path) the real ones.
#include <windows.h>

#include <cstring>

#include "card.h"
#include "entries.h"

namespace gpcard::simulation {

namespace {

// A card retained for the length of one call; its release keeps the last
// error that the call set.
class CardInCall {
   public:
    explicit CardInCall(HANDLE handle) : card_(FindCard(handle)) {}
    ~CardInCall() {
        if (card_ == nullptr) return;
        const DWORD error = GetLastError();
        ReleaseCard(card_);
        SetLastError(error);
    }
    CardInCall(const CardInCall&) = delete;
    CardInCall& operator=(const CardInCall&) = delete;
    Card* get() const { return card_; }

   private:
    Card* card_;
};

}  // namespace

HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                          DWORD flags, HANDLE template_file) {
    if (path != nullptr && std::strcmp(path, kCardPath) == 0) return OpenCard((flags & FILE_FLAG_OVERLAPPED) != 0);
    return ::CreateFileA(path, access, share, security, disposition, flags, template_file);
}

BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD input_size, LPVOID output, DWORD output_size,
                            LPDWORD returned, LPOVERLAPPED overlapped) {
    const CardInCall card(device);
    if (card.get() == nullptr)
        return ::DeviceIoControl(device, code, input, input_size, output, output_size, returned, overlapped);
    return CardControl(card.get(), code, input, input_size, output, output_size, returned, overlapped);
}

BOOL WINAPI GetOverlappedResult(HANDLE device, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait) {
    const CardInCall card(device);
    if (card.get() == nullptr) return ::GetOverlappedResult(device, overlapped, transferred, wait);
    return CardResult(card.get(), overlapped, transferred, wait);
}

BOOL WINAPI CancelIo(HANDLE device) {
    const CardInCall card(device);
    if (card.get() == nullptr) return ::CancelIo(device);
    return CardCancelOwn(card.get());
}

BOOL WINAPI CancelIoEx(HANDLE device, LPOVERLAPPED overlapped) {
    const CardInCall card(device);
    if (card.get() == nullptr) return ::CancelIoEx(device, overlapped);
    return CardCancel(card.get(), overlapped);
}

BOOL WINAPI CloseHandle(HANDLE handle) { return CloseCard(handle) ? TRUE : ::CloseHandle(handle); }

}  // namespace gpcard::simulation
