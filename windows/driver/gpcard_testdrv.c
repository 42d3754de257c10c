/*
 * gpcard test driver: a WDM function driver that stands in for the card.
 *
 * It registers the card's device interface class, so that gpcard.dll finds
 * and opens it exactly as it would the card, and answers each of the card's
 * request codes the way a test scripted it through the private requests of
 * testdrv_protocol.h: at once with given output, with a given NTSTATUS, or
 * pended and completed later from a timer DPC or on the test's word.  It
 * logs every card request it receives.
 *
 * The dispatch routine never blocks: Wine runs every IRP of the hosting
 * process on one thread, so a request that the card would hold in the call
 * (the notify wait) is pended here instead.
 */
#include <ntddk.h>

#include "testdrv_protocol.h"

#define TESTDRV_TAG 0x64744750u /* 'PGtd' */
/* One-shot and standing scripts of all functions share these slots; AddScript fails with
   STATUS_INSUFFICIENT_RESOURCES once they are used up. */
#define SCRIPT_SLOTS 128u
#define FUNCTION_SRQ_NOTIFY_OFF TESTDRV_FUNCTION_SRQ_NOTIFY_OFF
#define FUNCTION_SRQ_NOTIFY_WAIT TESTDRV_FUNCTION_SRQ_NOTIFY_WAIT
/* First byte of the answer that held notify waits get when notification is turned off. */
#define SRQ_ANSWER_OFF 4u

/* The card's device interface class. */
static const GUID kCardInterface = TESTDRV_CARD_INTERFACE;

/* A request header with room for the largest data it may announce. The fixed size lets scripts and
   pended requests each keep a copy by plain assignment. */
typedef struct Outcome {
    TestdrvOutcome head;
    UCHAR data[TESTDRV_DATA_MAX];
} Outcome;

/* A one-shot script frees its slot when it is picked; a standing one stays until it is replaced or
   reset. */
typedef struct Script {
    BOOLEAN in_use;
    ULONG sequence; /* order in which one-shot scripts were added */
    Outcome outcome;
} Script;

typedef struct DeviceExtension {
    /* This and interface_name are set in AddDevice and not changed again before removal, so they
       are read without the lock. */
    PDEVICE_OBJECT lower;
    UNICODE_STRING interface_name;
    KSPIN_LOCK lock; /* guards everything below */
    Script scripts[SCRIPT_SLOTS];
    ULONG next_sequence;
    LIST_ENTRY held; /* held IRPs, linked through Tail.Overlay.ListEntry */
    /* total counts every card request logged or dropped, so total = returned + dropped. */
    TestdrvLogHeader log_header;
    TestdrvLogEntry log[TESTDRV_LOG_CAPACITY];
} DeviceExtension;

/* A request pended for a while: completed by its own timer DPC. */
typedef struct Pended {
    /* Timer, DPC and outcome share one allocation, which must stay in place until PendedDpc has
       run and freed it. */
    KTIMER timer;
    KDPC dpc;
    PIRP irp;
    Outcome outcome;
} Pended;

static ULONG MinUlong(ULONG a, ULONG b) { return a < b ? a : b; }

/* The upper 16 bits of a control code are its device type. Private requests are functions 0x900 to
   0x9FF of the driver's own type; DispatchDeviceControl treats any other code as a card request. */
static BOOLEAN IsPrivateCode(ULONG code) {
    const ULONG function = TESTDRV_FUNCTION(code);
    return (code >> 16) == TESTDRV_DEVICE_TYPE && function >= 0x900u && function < 0xA00u;
}

/* Valid only for device control IRPs, the one kind that reaches the held list. */
static ULONG FunctionOfIrp(PIRP irp) {
    return TESTDRV_FUNCTION(IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode);
}

/* The IRP may be gone once IoCompleteRequest is called, so the status comes from the argument and
   is not read back. Callers must not touch the IRP afterwards either. */
static NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* Ends a card request with an outcome: the output as METHOD_BUFFERED returns
   it, min(count, output length) bytes on success, nothing on an error. */
static NTSTATUS FinishWithOutcome(PIRP irp, const Outcome *outcome) {
    const NTSTATUS status = outcome->head.status;
    ULONG reported = 0;
    /* NT_SUCCESS is false for warnings too, so a scripted STATUS_BUFFER_OVERFLOW returns no data. */
    if (NT_SUCCESS(status)) {
        const ULONG room = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
        UCHAR *buffer = irp->AssociatedIrp.SystemBuffer;
        reported = buffer == NULL ? 0 : MinUlong(outcome->head.count, room);
        if (reported > 0) {
            /* count is the length to report and data_length the bytes supplied, and the two may
               differ. With count 10, room 8 and data_length 4, the request reports 8 bytes: 4
               copied and 4 zeroed. */
            const ULONG copied = MinUlong(reported, outcome->head.data_length);
            RtlCopyMemory(buffer, outcome->data, copied);
            /* The system buffer also carried the request's input; without this the gap would hand
               input bytes back as output. */
            RtlZeroMemory(buffer + copied, reported - copied);
        }
    }
    return CompleteIrp(irp, status, reported);
}

/* Runs at DISPATCH_LEVEL when the timer of PendForAWhile fires. The IRP is completed first because
   its outcome lies in the block freed next; the timer is not periodic, so nothing queues this DPC
   again. */
static VOID NTAPI PendedDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2) {
    Pended *pended = context;
    UNREFERENCED_PARAMETER(dpc);
    UNREFERENCED_PARAMETER(argument1);
    UNREFERENCED_PARAMETER(argument2);
    FinishWithOutcome(pended->irp, &pended->outcome);
    ExFreePoolWithTag(pended, TESTDRV_TAG);
}

/* The I/O manager calls this with the cancel spin lock held and the IRP's cancel routine already
   cleared. That cleared pointer is how TakeHeldLocked knows to leave the IRP alone. */
static VOID NTAPI HeldCancel(PDEVICE_OBJECT device, PIRP irp) {
    DeviceExtension *ext = device->DeviceExtension;
    KIRQL irql;
    /* Released before ext->lock is taken, so the two locks are never nested here, and the IRP is
       completed with neither held. */
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KeAcquireSpinLock(&ext->lock, &irql);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&ext->lock, irql);
    CompleteIrp(irp, STATUS_CANCELLED, 0);
}

/* Takes the oldest held IRP of a function (any function with all_functions)
   off the list, unless its cancellation is already under way.  Lock held. */
static PIRP TakeHeldLocked(DeviceExtension *ext, ULONG function, BOOLEAN all_functions) {
    PLIST_ENTRY entry;
    /* Hold appends at the tail, so the first match from the head is the oldest. */
    for (entry = ext->held.Flink; entry != &ext->held; entry = entry->Flink) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (!all_functions && FunctionOfIrp(irp) != function) continue;
        /* IoSetCancelRoutine is an atomic exchange: a non-NULL result means that cancellation can
           no longer claim the IRP and that the caller must complete it. */
        if (IoSetCancelRoutine(irp, NULL) == NULL) continue; /* HeldCancel owns it */
        RemoveEntryList(entry);
        InitializeListHead(entry);
        return irp;
    }
    return NULL;
}

/* Hands over ownership of the IRP, which the caller must complete. That happens after the lock is
   dropped, because completion can run other drivers' routines, which must not find this spin lock
   held. */
static PIRP TakeHeld(DeviceExtension *ext, ULONG function, BOOLEAN all_functions) {
    KIRQL irql;
    PIRP irp;
    KeAcquireSpinLock(&ext->lock, &irql);
    irp = TakeHeldLocked(ext, function, all_functions);
    KeReleaseSpinLock(&ext->lock, irql);
    return irp;
}

/* Puts the IRP on the held list until Release, Reset, a cancel, device removal or, for notify
   waits, turning notification off ends it. Once the lock is dropped another thread may complete
   it, so the IRP is not touched after that. */
static NTSTATUS Hold(DeviceExtension *ext, PIRP irp) {
    KIRQL irql;
    IoMarkIrpPending(irp);
    KeAcquireSpinLock(&ext->lock, &irql);
    IoSetCancelRoutine(irp, HeldCancel);
    /* Covers a cancel that came before the routine was set. If the exchange gives NULL, HeldCancel
       has already been claimed and is waiting for the lock; the IRP must then still go on the
       list, since HeldCancel will unlink it. */
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
        KeReleaseSpinLock(&ext->lock, irql);
        CompleteIrp(irp, STATUS_CANCELLED, 0);
        /* An IRP marked pending must be answered with STATUS_PENDING, even when it has already
           been completed. */
        return STATUS_PENDING;
    }
    InsertTailList(&ext->held, &irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&ext->lock, irql);
    return STATUS_PENDING;
}

/* Completes the IRP later from a timer. It is not on the held list and has no cancel routine, so
   Release and Reset do not end it early. */
static NTSTATUS PendForAWhile(PIRP irp, const Outcome *outcome) {
    /* Negative values are relative to now: a delay of 5 ms becomes -50000. */
    LARGE_INTEGER due;
    Pended *pended = ExAllocatePoolWithTag(NonPagedPool, sizeof *pended, TESTDRV_TAG);
    if (pended == NULL) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    pended->irp = irp;
    /* A copy, because CardRequest frees its outcome as soon as this function returns. */
    pended->outcome = *outcome;
    KeInitializeTimer(&pended->timer);
    KeInitializeDpc(&pended->dpc, PendedDpc, pended);
    /* Must come before the timer starts: from KeSetTimer on, the DPC may complete the IRP and free
       pended on another processor. */
    IoMarkIrpPending(irp);
    /* Relative due time in 100 ns units; at least 1 ms so that it is always later. */
    due.QuadPart = -10000LL * (LONGLONG)(outcome->head.delay_ms > 0 ? outcome->head.delay_ms : 1u);
    KeSetTimer(&pended->timer, due, &pended->dpc);
    return STATUS_PENDING;
}

/* The outcome for a card request: its oldest one-shot script, else its
   standing script, else the default.  Lock held. */
static VOID PickOutcomeLocked(DeviceExtension *ext, ULONG function, Outcome *picked) {
    Script *oneshot = NULL;
    Script *standing = NULL;
    ULONG i;
    /* Freed slots are reused, so position says nothing about age: with sequence 5 in slot 0 and 3
       in slot 1, slot 1 is picked. */
    for (i = 0; i < SCRIPT_SLOTS; ++i) {
        Script *script = &ext->scripts[i];
        if (!script->in_use || script->outcome.head.function != function) continue;
        if (script->outcome.head.flags & TESTDRV_STANDING) {
            /* AddScript keeps at most one standing script for a function, so there is no second
               one to choose between. */
            standing = script;
        } else if (oneshot == NULL || script->sequence < oneshot->sequence) {
            oneshot = script;
        }
    }
    if (oneshot != NULL) {
        *picked = oneshot->outcome;
        /* Freed under the same lock as the choice, so two requests cannot both use one script. */
        oneshot->in_use = FALSE;
    } else if (standing != NULL) {
        *picked = standing->outcome;
    } else {
        RtlZeroMemory(picked, sizeof *picked);
        picked->head.function = function;
        /* Without a script, a notify wait is held, while any other request succeeds at once with
           no output because count stays 0. */
        picked->head.action = function == FUNCTION_SRQ_NOTIFY_WAIT ? TESTDRV_HOLD : TESTDRV_COMPLETE;
        picked->head.status = STATUS_SUCCESS;
    }
}

static VOID LogLocked(DeviceExtension *ext, PIRP irp, ULONG flags) {
    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    TestdrvLogHeader *header = &ext->log_header;
    TestdrvLogEntry *entry;
    ULONG kept;
    ++header->total;
    /* A full log keeps its oldest entries; later requests are only counted. */
    if (header->returned >= TESTDRV_LOG_CAPACITY) {
        ++header->dropped;
        return;
    }
    entry = &ext->log[header->returned++];
    /* Reset clears only the header, so the slot may still hold an older entry whose input would
       show behind a shorter one. */
    RtlZeroMemory(entry, sizeof *entry);
    entry->code = stack->Parameters.DeviceIoControl.IoControlCode;
    entry->input_length = stack->Parameters.DeviceIoControl.InputBufferLength;
    entry->output_length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    entry->flags = flags;
    /* input_length keeps the full length even when fewer bytes are stored, so a reader can tell
       that the input was cut. */
    kept = MinUlong(entry->input_length, TESTDRV_LOG_INPUT_MAX);
    if (kept > 0 && irp->AssociatedIrp.SystemBuffer != NULL)
        RtlCopyMemory(entry->input, irp->AssociatedIrp.SystemBuffer, kept);
}

/* Takes the waits one by one, so that each is completed with the lock released. All get the same
   four bytes: 4, 0, 0, 0. */
static VOID AnswerNotifyWaits(DeviceExtension *ext) {
    Outcome answer;
    PIRP irp;
    RtlZeroMemory(&answer, sizeof answer);
    answer.head.status = STATUS_SUCCESS;
    answer.head.count = 4;
    answer.head.data_length = 4;
    answer.data[0] = SRQ_ANSWER_OFF;
    while ((irp = TakeHeld(ext, FUNCTION_SRQ_NOTIFY_WAIT, FALSE)) != NULL) FinishWithOutcome(irp, &answer);
}

/* Picks and logs under one lock, then acts on a private copy of the outcome, so the lock is free
   by the time any IRP is completed. */
static NTSTATUS CardRequest(DeviceExtension *ext, PIRP irp, ULONG function) {
    Outcome *outcome = ExAllocatePoolWithTag(NonPagedPool, sizeof *outcome, TESTDRV_TAG);
    NTSTATUS status;
    KIRQL irql;
    if (outcome == NULL) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    KeAcquireSpinLock(&ext->lock, &irql);
    PickOutcomeLocked(ext, function, outcome);
    /* Has to precede the answer, because output overwrites the input in the shared system buffer.
       Sharing the lock with the pick keeps the log in the order in which scripts were used. */
    LogLocked(ext, irp, outcome->head.action == TESTDRV_COMPLETE ? 0u : TESTDRV_LOGGED_PENDED);
    KeReleaseSpinLock(&ext->lock, irql);

    /* Held waits are answered before the request that turns notification off is. This also happens
       without a script, since the default outcome succeeds; a scripted failure or
       TESTDRV_LEAVE_WAITS leaves the waits held. */
    if (function == FUNCTION_SRQ_NOTIFY_OFF && NT_SUCCESS(outcome->head.status) &&
        !(outcome->head.flags & TESTDRV_LEAVE_WAITS)) {
        AnswerNotifyWaits(ext);
    }
    switch (outcome->head.action) {
        case TESTDRV_PEND:
            status = PendForAWhile(irp, outcome);
            break;
        case TESTDRV_HOLD:
            status = Hold(ext, irp);
            break;
        default:
            status = FinishWithOutcome(irp, outcome);
            break;
    }
    /* Only the outcome is touched here, as the IRP may already have been completed. */
    ExFreePoolWithTag(outcome, TESTDRV_TAG);
    return status;
}

/* Copies a TestdrvOutcome and its data from a request's input. */
static BOOLEAN ReadOutcome(PIRP irp, Outcome *outcome) {
    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
    const UCHAR *input = irp->AssociatedIrp.SystemBuffer;
    if (input == NULL || length < sizeof outcome->head) return FALSE;
    RtlZeroMemory(outcome, sizeof *outcome);
    RtlCopyMemory(&outcome->head, input, sizeof outcome->head);
    /* The check above keeps the subtraction from wrapping. With 10 bytes after the head, a
       data_length of 12 is refused, while one of 8 is accepted and the extra 2 bytes are ignored. */
    if (outcome->head.data_length > TESTDRV_DATA_MAX || length - sizeof outcome->head < outcome->head.data_length)
        return FALSE;
    /* Card requests outside this range can have no script and so always get the default outcome. */
    if (outcome->head.function < TESTDRV_CARD_FIRST_FUNCTION ||
        outcome->head.function >= TESTDRV_CARD_FIRST_FUNCTION + TESTDRV_CARD_FUNCTIONS) {
        return FALSE;
    }
    RtlCopyMemory(outcome->data, input + sizeof outcome->head, outcome->head.data_length);
    return TRUE;
}

static NTSTATUS AddScript(DeviceExtension *ext, PIRP irp) {
    Outcome *outcome = ExAllocatePoolWithTag(NonPagedPool, sizeof *outcome, TESTDRV_TAG);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    KIRQL irql;
    ULONG i;
    if (outcome == NULL) return CompleteIrp(irp, status, 0);
    /* The action is checked here and not in ReadOutcome, because Release shares that function and
       does not use the action. */
    if (!ReadOutcome(irp, outcome) || outcome->head.action > TESTDRV_HOLD) {
        ExFreePoolWithTag(outcome, TESTDRV_TAG);
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    }
    KeAcquireSpinLock(&ext->lock, &irql);
    /* The old script goes before a slot is sought, so a replacement finds room even in a full
       table. */
    if (outcome->head.flags & TESTDRV_STANDING) {
        /* A new standing script replaces the function's old one. */
        for (i = 0; i < SCRIPT_SLOTS; ++i) {
            Script *script = &ext->scripts[i];
            if (script->in_use && (script->outcome.head.flags & TESTDRV_STANDING) &&
                script->outcome.head.function == outcome->head.function) {
                script->in_use = FALSE;
            }
        }
    }
    /* If no slot is free, status keeps its initial STATUS_INSUFFICIENT_RESOURCES and the script is
       not stored. */
    for (i = 0; i < SCRIPT_SLOTS; ++i) {
        Script *script = &ext->scripts[i];
        if (script->in_use) continue;
        script->in_use = TRUE;
        script->sequence = ext->next_sequence++;
        script->outcome = *outcome;
        status = STATUS_SUCCESS;
        break;
    }
    KeReleaseSpinLock(&ext->lock, irql);
    ExFreePoolWithTag(outcome, TESTDRV_TAG);
    return CompleteIrp(irp, status, 0);
}

/* Ends held requests with STATUS_CANCELLED, then empties the scripts and the log. Requests waiting
   on a timer keep their own outcome and finish when it fires. */
static NTSTATUS Reset(DeviceExtension *ext, PIRP irp) {
    KIRQL irql;
    PIRP held;
    while ((held = TakeHeld(ext, 0, TRUE)) != NULL) CompleteIrp(held, STATUS_CANCELLED, 0);
    KeAcquireSpinLock(&ext->lock, &irql);
    RtlZeroMemory(ext->scripts, sizeof ext->scripts);
    /* Clearing the counts is enough to empty the log. */
    RtlZeroMemory(&ext->log_header, sizeof ext->log_header);
    /* Numbering may restart because no script with an older number is left to compare with. */
    ext->next_sequence = 0;
    KeReleaseSpinLock(&ext->lock, irql);
    return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS GetLog(DeviceExtension *ext, PIRP irp) {
    const ULONG room = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    UCHAR *output = irp->AssociatedIrp.SystemBuffer;
    TestdrvLogHeader header;
    ULONG fit;
    KIRQL irql;
    if (output == NULL || room < sizeof header) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
    /* Counts whole entries only: room for the header and two and a half entries gives 2. The check
       above keeps the subtraction from wrapping. */
    fit = (ULONG)((room - sizeof header) / sizeof(TestdrvLogEntry));
    KeAcquireSpinLock(&ext->lock, &irql);
    header = ext->log_header;
    /* Only the copy is cut to the caller's room; total and dropped stay as counted, and reading
       does not empty the log. */
    header.returned = MinUlong(header.returned, fit);
    RtlCopyMemory(output, &header, sizeof header);
    RtlCopyMemory(output + sizeof header, ext->log, header.returned * sizeof(TestdrvLogEntry));
    KeReleaseSpinLock(&ext->lock, irql);
    return CompleteIrp(irp, STATUS_SUCCESS, sizeof header + header.returned * sizeof(TestdrvLogEntry));
}

/* Completes the oldest held request of a function with the outcome given in the input, and returns
   how many it released, 0 or 1. The outcome's action and delay are not used. */
static NTSTATUS Release(DeviceExtension *ext, PIRP irp) {
    const ULONG room = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    Outcome *outcome = ExAllocatePoolWithTag(NonPagedPool, sizeof *outcome, TESTDRV_TAG);
    ULONG released = 0;
    PIRP held;
    if (outcome == NULL) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    if (!ReadOutcome(irp, outcome) || room < sizeof released) {
        ExFreePoolWithTag(outcome, TESTDRV_TAG);
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    }
    /* Finding nothing held is no error: the request succeeds with a count of 0. */
    held = TakeHeld(ext, outcome->head.function, FALSE);
    if (held != NULL) {
        FinishWithOutcome(held, outcome);
        released = 1;
    }
    ExFreePoolWithTag(outcome, TESTDRV_TAG);
    /* Input and output share this buffer, so the count may be written only after ReadOutcome has
       copied the input. */
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &released, sizeof released);
    return CompleteIrp(irp, STATUS_SUCCESS, sizeof released);
}

static NTSTATUS HeldCount(DeviceExtension *ext, PIRP irp) {
    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG *buffer = irp->AssociatedIrp.SystemBuffer;
    ULONG function, count = 0;
    PLIST_ENTRY entry;
    KIRQL irql;
    if (buffer == NULL || stack->Parameters.DeviceIoControl.InputBufferLength < sizeof function ||
        stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof count) {
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    }
    /* Read before the count overwrites the same four bytes. */
    function = buffer[0];
    KeAcquireSpinLock(&ext->lock, &irql);
    for (entry = ext->held.Flink; entry != &ext->held; entry = entry->Flink) {
        /* A request being cancelled still counts until HeldCancel has unlinked it. */
        if (FunctionOfIrp(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry)) == function) ++count;
    }
    KeReleaseSpinLock(&ext->lock, irql);
    buffer[0] = count;
    return CompleteIrp(irp, STATUS_SUCCESS, sizeof count);
}

static NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    DeviceExtension *ext = device->DeviceExtension;
    const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    if (!IsPrivateCode(code)) return CardRequest(ext, irp, TESTDRV_FUNCTION(code));
    switch (code) {
        case IOCTL_TESTDRV_RESET:
            return Reset(ext, irp);
        case IOCTL_TESTDRV_SCRIPT:
            return AddScript(ext, irp);
        case IOCTL_TESTDRV_GET_LOG:
            return GetLog(ext, irp);
        case IOCTL_TESTDRV_RELEASE:
            return Release(ext, irp);
        case IOCTL_TESTDRV_HELD:
            return HeldCount(ext, irp);
        default:
            return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

/* Opening and closing keep no state per handle: scripts and log belong to the device and outlast
   the handle that set them up. */
static NTSTATUS NTAPI DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp) {
    UNREFERENCED_PARAMETER(device);
    return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    DeviceExtension *ext = device->DeviceExtension;
    PDEVICE_OBJECT lower = ext->lower;
    NTSTATUS status;
    PIRP held;
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE:
            /* No hardware to start: the device is ready once its interface is on. */
            status = IoSetDeviceInterfaceState(&ext->interface_name, TRUE);
            return CompleteIrp(irp, status, 0);
        case IRP_MN_SURPRISE_REMOVAL:
            /* Stops new callers from finding the device; the teardown itself waits for
               IRP_MN_REMOVE_DEVICE. */
            IoSetDeviceInterfaceState(&ext->interface_name, FALSE);
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        case IRP_MN_REMOVE_DEVICE:
            /* The interface goes off first, then held requests are ended, because the list lives
               in the extension that IoDeleteDevice frees. */
            IoSetDeviceInterfaceState(&ext->interface_name, FALSE);
            while ((held = TakeHeld(ext, 0, TRUE)) != NULL) CompleteIrp(held, STATUS_DELETE_PENDING, 0);
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoSkipCurrentIrpStackLocation(irp);
            /* The IRP belongs to the lower driver from here on, so only the returned status is
               kept. Detaching must wait until after this call, which needs the lower device. */
            status = IoCallDriver(lower, irp);
            RtlFreeUnicodeString(&ext->interface_name);
            IoDetachDevice(lower);
            IoDeleteDevice(device);
            return status;
        default:
            break;
    }
    /* Requests not completed above go down the stack; those this driver does not handle keep the
       status they came with. */
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

/* Called by the PnP manager to build this driver's device on top of pdo. Each failure path undoes
   the steps already taken, in reverse order. */
static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device;
    DeviceExtension *ext;
    NTSTATUS status = IoCreateDevice(driver, sizeof(DeviceExtension), NULL, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    ext = device->DeviceExtension;
    RtlZeroMemory(ext, sizeof *ext);
    KeInitializeSpinLock(&ext->lock);
    InitializeListHead(&ext->held);
    status = IoRegisterDeviceInterface(pdo, &kCardInterface, NULL, &ext->interface_name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    ext->lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (ext->lower == NULL) {
        RtlFreeUnicodeString(&ext->interface_name);
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    /* Affects reads and writes only; for device control, the control code itself sets the transfer
       method. */
    device->Flags |= DO_BUFFERED_IO;
    /* The I/O manager clears this flag only for devices created in DriverEntry, so AddDevice must
       do it, and does so once the device is fully set up. */
    device->Flags &= ~(ULONG)DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

/* Has nothing to free, since all state lives in device extensions, but without an unload routine
   the driver could not be unloaded. */
static VOID NTAPI DriverUnload(PDRIVER_OBJECT driver) { UNREFERENCED_PARAMETER(driver); }

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    UNREFERENCED_PARAMETER(registry_path);
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    /* No device is created here; the PnP manager calls AddDevice when there is one to drive. */
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = DriverUnload;
    return STATUS_SUCCESS;
}
