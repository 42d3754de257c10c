// CreateFileA, DeviceIoControl, GetOverlappedResult, HasOverlappedIoCompleted,
// CancelIoEx: METHOD_BUFFERED requests on device handles, the same for every
// kind of driver.
#include <atomic>
#include <cstring>
#include <new>

#include "device_file.h"
#include "device_registry.h"
#include "fault_points.h"
#include "handles.h"

using namespace gpcard::standin;

namespace {

// The acquire load pairs with the release store that ends a request, so a thread that sees a final
// status also sees the output bytes and the count written before it. The const_cast only satisfies
// atomic_ref; nothing is written.
DWORD LoadStatus(const OVERLAPPED* overlapped) {
    return static_cast<DWORD>(
        std::atomic_ref<ULONG_PTR>(const_cast<ULONG_PTR&>(overlapped->Internal)).load(std::memory_order_acquire));
}

// The event a request signals: the record's, or the file's own without one.
std::shared_ptr<Event> CompletionEvent(HANDLE device, HANDLE event) {
    // A non-null handle that names no event yields null instead of falling back to the file's own
    // event, and the callers report ERROR_INVALID_HANDLE.
    if (event != nullptr) return FindHandleOf<Event>(event);
    const std::shared_ptr<DeviceFile> file = FindHandleOf<DeviceFile>(device);
    return file ? file->own_event() : nullptr;
}

}  // namespace

extern "C" {

// Every handle here is an overlapped one; flags, access and sharing are not
// looked at.
HANDLE WINAPI CreateFileA(LPCSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    GPCARD_FAULT_POINT(CreateFileA, ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    try {
        std::shared_ptr<DeviceFile> file;
        // The registry is asked first, by exact path, so a registered driver hides a socket of the
        // same path.
        if (std::shared_ptr<DeviceDriver> driver = FindRegisteredDriver(path)) {
            if (const DWORD refused = driver->Open(); refused != ERROR_SUCCESS) {
                SetLastError(refused);
                return INVALID_HANDLE_VALUE;
            }
            file = OpenInProcessFile(std::move(driver));
        } else {
            DWORD error = ERROR_FILE_NOT_FOUND;
            file = OpenSocketFile(path, &error);
            if (!file) {
                SetLastError(error);
                return INVALID_HANDLE_VALUE;
            }
        }
        // The file is copied into the table, not moved, because the failure branch below still
        // needs it.
        HANDLE handle = InsertHandle(file);
        if (handle == nullptr) {
            // Without a handle, CloseHandle can never reach this file, so its close step runs
            // here.
            file->OnClose();
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return INVALID_HANDLE_VALUE;
        }
        return handle;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID in_buffer, DWORD in_size, LPVOID out_buffer,
                            DWORD out_size, LPDWORD bytes_returned, LPOVERLAPPED overlapped) {
    std::shared_ptr<DeviceFile> file = FindHandleOf<DeviceFile>(device);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (overlapped == nullptr || (in_buffer == nullptr && in_size != 0) || (out_buffer == nullptr && out_size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<Event> event = CompletionEvent(device, overlapped->hEvent);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const IoRef request =
        IoState::Make(code, overlapped, in_size, out_buffer, out_size, file->ShowsOutputBuffer(), std::move(event));
    if (!request) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (in_size != 0) std::memcpy(request->input.bytes().data(), in_buffer, in_size);

    // As on Windows: the event is reset and the record marked pending when
    // the request starts.
    request->ResetEvent();
    std::atomic_ref<ULONG_PTR>(overlapped->Internal).store(STATUS_PENDING, std::memory_order_release);
    return file->Submit(request, bytes_returned);
}

// The outcome is read from the record alone. The device handle matters only when the request is
// still pending, wait is set and the record has no event of its own; a finished record can be read
// whatever the handle.
BOOL WINAPI GetOverlappedResult(HANDLE device, LPOVERLAPPED overlapped, LPDWORD bytes_transferred, BOOL wait) {
    if (overlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD status = LoadStatus(overlapped);
    if (status == STATUS_PENDING) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        // Holding the event here keeps it alive during the wait even if another thread closes its
        // handle.
        const std::shared_ptr<Event> event = CompletionEvent(device, overlapped->hEvent);
        if (!event) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // The record is filled before its event is signalled; another waiter
        // may have taken an auto-reset signal, so look again after each wake.
        while ((status = LoadStatus(overlapped)) == STATUS_PENDING) event->Wait(INFINITE);
    }
    // A relaxed load is enough, because the acquire load of the status already made the earlier
    // count visible. The count is passed on for failed requests too.
    if (bytes_transferred != nullptr)
        *bytes_transferred =
            static_cast<DWORD>(std::atomic_ref<ULONG_PTR>(overlapped->InternalHigh).load(std::memory_order_relaxed));
    if (status != 0) {
        SetLastError(ErrorFromStatus(status));
        return FALSE;
    }
    return TRUE;
}

// Failure and cancellation count as completed too; the record must not be null.
BOOL HasOverlappedIoCompleted(const OVERLAPPED* overlapped) { return LoadStatus(overlapped) != STATUS_PENDING; }

BOOL WINAPI CancelIoEx(HANDLE device, LPOVERLAPPED overlapped) {
    std::shared_ptr<DeviceFile> file = FindHandleOf<DeviceFile>(device);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A null record cancels everything outstanding on the file. A request that finished before the
    // cancel reached it does not count, so the caller gets ERROR_NOT_FOUND if there was nothing
    // else.
    if (!file->Cancel(overlapped)) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
