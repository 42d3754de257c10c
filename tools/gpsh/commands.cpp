// Each command checks its words, makes one library call (two at most) and
// shows the result: the status with its meaning, then any data.
#include "commands.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "format.h"
#include "gpcard.h"
#include "hex_text.h"
#include "interrupt.h"

namespace gpsh {
namespace {

using Args = std::vector<Word>;
// The library's calling convention is part of these types (stdcall on Windows).
using NoArgumentCall = decltype(&gp_cli);
using AddressCall = decltype(&gp_clr);
using IntCall = decltype(&gp_tmout);

// These bounds are 64-bit so that ParseInteger checks the range before anything is narrowed. The
// handlers' static_cast<int> of a parsed value relies on that check: with the default bounds a
// word outside 32 bits has to come back as nothing instead of wrapping into another number.
constexpr int64_t kIntMin = INT32_MIN;
constexpr int64_t kIntMax = INT32_MAX;
constexpr int64_t kMaxBuffer = int64_t{1} << 24;  // a read of 16 MiB is plenty for a bus tool

// Builds the message from the command table, so name has to be the table's own spelling: "wrt"
// gives "error: usage: wrt ADDR TEXT". A command with an empty usage, such as count, gets no
// trailing blank, and a name the table lacks is printed alone.
Outcome UsageError(Shell& shell, const char* name) {
    const Command* command = FindCommand(name);
    shell.out << "error: usage: " << name << (command && command->usage[0] ? " " : "")
              << (command ? command->usage : "") << "\n";
    // The kept text has the same wording without the "error: " prefix, as in Complain.
    shell.last_error =
        std::string("usage: ") + name + (command && command->usage[0] ? " " : "") + (command ? command->usage : "");
    return Outcome::Failed;
}

// Returns Failed so that a handler can end with "return Complain(...)". Helpers that return an
// optional, such as DataArg and PortArg, call it for the message alone and hand back nothing.
Outcome Complain(Shell& shell, const std::string& message) {
    shell.out << "error: " << message << "\n";
    shell.last_error = message;
    return Outcome::Failed;
}

// Ctrl-C ended the wait for a call (Shell::Call): it finishes in the background.
Outcome LeftRunning(Shell& shell) {
    // An empty result from Shell::Call has two causes, and call_started tells them apart: either
    // this call is running and will still reach the device, or it was not made at all. The user
    // needs to know which before typing the command again.
    if (shell.call_started)
        shell.out << "interrupted: the call finishes in the background, and what it returns is dropped\n";
    else
        shell.out << "interrupted: an earlier call is still in the driver; this one was not made\n";
    shell.last_error = "interrupted";
    return Outcome::Failed;
}

// A status from a call, or the interruption of its wait.
#define CALL_OR_LEAVE(status, expression)                 \
    const std::optional<int> status##_got = (expression); \
    if (!status##_got) return LeftRunning(shell);         \
    const int status = *status##_got

// The status line; ok_too lists the statuses that count as success here.
Outcome Report(Shell& shell, int status, StatusContext context = StatusContext::Generic, int ok_too = 0) {
    // The status is noted whether or not it counts as success. The context only chooses the
    // wording of the line below and has no effect on the outcome.
    shell.NoteStatus(status);
    shell.out << StatusText(status, context) << "\n";
    // With the default ok_too, GPCARD_OK alone is success. TransferIn passes GPCARD_BUFFER_FULL,
    // so there 61 gives Ok while 53 still gives Failed, and both are printed with their meaning.
    return status == GPCARD_OK || (ok_too != GPCARD_OK && status == ok_too) ? Outcome::Ok : Outcome::Failed;
}

// Nothing comes back both for a missing word and for one that ParseInteger refuses, so a caller
// can't tell the two apart and answers either with its usage. Surplus words are not noticed here,
// which is why callers also compare args.size().
std::optional<int64_t> IntArg(const Args& args, std::size_t i, int64_t min = kIntMin, int64_t max = kIntMax) {
    if (i >= args.size()) return std::nullopt;
    return ParseInteger(args[i].text, min, max);
}

// An optional argument: the default when absent, nothing when malformed.
std::optional<int64_t> OptionalIntArg(const Args& args, std::size_t i, int64_t fallback, int64_t min = kIntMin,
                                      int64_t max = kIntMax) {
    // Because an absent word yields the fallback, an empty result here can only mean a word that
    // was refused. The fallback itself is not checked against min and max, so it has to lie within
    // them.
    if (i >= args.size()) return fallback;
    return ParseInteger(args[i].text, min, max);
}

using gptext::Hex;

// The library reports no byte count, so the length is worked out from the buffer, which the caller
// must have zeroed before the read. With filled false, a 1024-byte buffer holding "1.5", CR, LF
// and then zeros is shown as 5 bytes; with filled true all 1024 count. The buffer is taken by
// value because it is cut to that length here.
void ShowData(Shell& shell, std::string buffer, bool filled) {
    buffer.resize(DeliveredLength(buffer, filled));
    const std::size_t n = buffer.size();
    shell.out << "  " << n << (n == 1 ? " byte" : " bytes");
    // Text forces the escaped form even for binary data, Hex forces the dump even for plain text,
    // and Auto lets the content decide.
    const bool as_text = shell.view == DataView::Text || (shell.view == DataView::Auto && LooksLikeText(buffer));
    if (as_text) {
        shell.out << ": " << EscapedText(buffer) << "\n";
        return;
    }
    // The block header is only described, not removed: the dump below still starts with the
    // header's own bytes. Data shown as text has already returned and gets no such note.
    BlockHeader block;
    if (ReadBlockHeader(buffer, &block))
        shell.out << ", a definite-length block of " << block.data << " data bytes after a " << block.header
                  << "-byte header";
    shell.out << "\n" << HexDump(buffer, shell.hex_limit);
}

// The data of tfrout, from its text as typed: "-x HEX...", "@FILE", or the text itself.
std::optional<std::string> DataArg(Shell& shell, const std::string& text) {
    // The text is split only to recognize the two special forms. Anything else, including text
    // that can't be split because of a stray quote, falls through to the end and is sent exactly
    // as typed, not put together again from its words.
    SplitLine split = SplitWords(text);
    const Args& words = split.words;
    // The word must be unquoted, so a text that really begins with -x can be sent by quoting it;
    // the quotes are then sent too, since the text goes out as typed.
    if (split.error.empty() && !words.empty() && !words[0].quoted && words[0].text == "-x") {
        std::string error;
        std::optional<std::string> bytes = ParseHexBytes(Args(words.begin() + 1, words.end()), &error);
        if (!bytes) Complain(shell, error);
        return bytes;
    }
    // A lone "@" and an "@" word followed by more words are ordinary text: "@data.bin" names a
    // file, while "@1 2" is sent as it stands.
    if (split.error.empty() && words.size() == 1 && !words[0].quoted && words[0].text.size() > 1 &&
        words[0].text[0] == '@') {
        // Binary mode keeps the bytes as they are in the file; in text mode Windows would turn CR
        // LF into LF and treat Ctrl-Z as the end of the file.
        std::ifstream file(words[0].text.substr(1), std::ios::binary);
        if (!file) {
            Complain(shell, "cannot read " + words[0].text.substr(1));
            return std::nullopt;
        }
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return text;
}

// A port number, or +N for the card's port base plus N.  Complains itself.
std::optional<int> PortArg(Shell& shell, const std::string& text, const char* name) {
    // The name is only used for the usage message. Each way of failing has printed its own message
    // by the time nothing is returned, so PortRead and PortWrite just return Failed without adding
    // another.
    const bool relative = !text.empty() && text[0] == '+';
    std::optional<int64_t> number = ParseInteger(relative ? text.substr(1) : text, 0, 0xFFFF);
    if (!number) {
        UsageError(shell, name);
        return std::nullopt;
    }
    if (!relative) return static_cast<int>(*number);
    // Only the +N form needs the card. An absolute port number has returned above, so it works
    // without asking for the port base.
    unsigned short first = 0, base = 0, second = 0;
    const int status = gp_cardinfo(&first, &base, &second);  // answered at once: no bus
    shell.NoteStatus(status);
    if (status != GPCARD_OK) {
        Complain(shell, "the port base cannot be read: " + StatusText(status));
        return std::nullopt;
    }
    // The sum is kept to 16 bits and wraps like a port number: base 0xFFFE with +4 is 0x10002,
    // which becomes port 0x0002.
    return (base + static_cast<int>(*number)) & 0xFFFF;
}

// --- Initialization and interface information -------------------------------

Outcome Init(Shell& shell, const Args& args) {
    // The address is optional and defaults to 0. A bad number and a surplus word both end here,
    // before the card is touched. The address kept in shell.own_address after the call is the one
    // Scan leaves out.
    std::optional<int64_t> own = OptionalIntArg(args, 0, 0, 0, 0xFFFF);
    if (!own || args.size() > 1) return UsageError(shell, "init");
    const int address = static_cast<int>(*own);
    // The true is the argument that Seconds calls settings. It is passed for init, tmout and delm,
    // the calls that set something on the card which other commands then depend on.
    CALL_OR_LEAVE(status, shell.Call([address] { return gp_init(address, 0, 0); }, true));
    // Past the probe (any status but -1) the library keeps the new address.
    if (status != GPCARD_FAILED) shell.own_address = static_cast<int>(*own & 0xFFFF);
    return Report(shell, status, StatusContext::Init);
}

Outcome CardInfo(Shell& shell, const Args& args) {
    if (!args.empty()) return UsageError(shell, "cardinfo");
    // The zeros are only starting values and say nothing about the card, so the three words are
    // printed just when the status is GPCARD_OK.
    unsigned short first = 0, base = 0, second = 0;
    const int status = gp_cardinfo(&first, &base, &second);
    const Outcome outcome = Report(shell, status);
    if (status == GPCARD_OK) {
        shell.out << "  first word  " << first << " (always 0)\n"
                  << "  port base   " << Hex(base, 4)
                  << " (the card's I/O ports start here; +N in inport and outport)\n"
                  << "  second word " << Hex(second, 4) << " = " << second
                  << " (the driver's, passed on unchanged; gpcard-sim: the interrupt line)\n";
    }
    return outcome;
}

// The result is a value and a status in one number, so Report can't be used: it would call any
// value but GPCARD_OK a failure. Here 5 is printed as "5" and succeeds, while -9 is printed with
// its meaning and fails.
Outcome MyAddress(Shell& shell, const Args& args) {
    if (!args.empty()) return UsageError(shell, "myadr");
    CALL_OR_LEAVE(value, shell.Call(gp_myadr));
    shell.NoteStatus(value);
    shell.out << value;
    // A driver's address is never negative, so a negative result is a status.
    if (value < 0) shell.out << " (" << StatusMeaning(value) << ")";
    shell.out << "\n";
    return value < 0 ? Outcome::Failed : Outcome::Ok;
}

// Read the same way as in MyAddress: zero or more is the count, and a negative result is a status.
Outcome Count(Shell& shell, const Args& args) {
    if (!args.empty()) return UsageError(shell, "count");
    CALL_OR_LEAVE(value, shell.Call(gp_count));
    shell.NoteStatus(value);
    shell.out << value;
    if (value < 0) shell.out << " (" << StatusMeaning(value) << ")";
    shell.out << "\n";
    return value < 0 ? Outcome::Failed : Outcome::Ok;
}

// --- Sending data ------------------------------------------------------------

// The text commands get their text as typed, as the last word (Shell::Run).
Outcome Write(Shell& shell, const Args& args) {
    if (args.size() != 2) return UsageError(shell, "wrt");
    // The strings are copied into the lambda because an interrupted call goes on in the background
    // after this handler has returned and args may be gone. Capturing them by reference would
    // leave the library reading freed memory. Every handler that uses Shell::Call with text or a
    // buffer has to keep to this.
    CALL_OR_LEAVE(status, shell.Call([a = args[0].text, t = args[1].text] { return gp_wrt(a.c_str(), t.c_str()); }));
    return Report(shell, status);
}

Outcome WriteBus(Shell& shell, const Args& args) {
    if (args.size() != 1) return UsageError(shell, "wtb");
    CALL_OR_LEAVE(status, shell.Call([t = args[0].text] { return gp_wtb(t.c_str()); }));
    return Report(shell, status);
}

// Unlike wrt and wtb, which pass a C string ending at its first NUL, this passes a length, so NUL
// bytes from -x or from a file are sent like any others.
Outcome TransferOutWith(Shell& shell, const Args& args, bool untimed) {
    const char* name = untimed ? "tfrout_unt" : "tfrout";
    if (args.size() != 2) return UsageError(shell, name);
    std::optional<std::string> data = DataArg(shell, args[1].text);
    if (!data) return UsageError(shell, name);
    // Taken before the string is moved into the lambda, since data is no longer usable for its
    // length afterwards, and needed again for the line printed after the call.
    const auto size = static_cast<unsigned>(data->size());
    CALL_OR_LEAVE(status, shell.Call([untimed, a = args[0].text, d = std::move(*data), size]() mutable {
        return untimed ? gp_tfrout_unt(a.c_str(), size, d.data()) : gp_tfrout(a.c_str(), size, d.data());
    }));
    const Outcome outcome = Report(shell, status);
    // This is the number of bytes handed to the library. The call returns a status and no count,
    // so the line is printed on success only.
    if (status == GPCARD_OK) shell.out << "  " << size << (size == 1 ? " byte" : " bytes") << " sent\n";
    return outcome;
}

Outcome TransferOut(Shell& shell, const Args& args) { return TransferOutWith(shell, args, false); }
Outcome TransferOutUnt(Shell& shell, const Args& args) { return TransferOutWith(shell, args, true); }

// --- Receiving data -------------------------------------------------------------

Outcome Read(Shell& shell, const Args& args) {
    std::optional<int64_t> size = OptionalIntArg(args, 1, 1024, 0, kMaxBuffer);
    if (args.empty() || args.size() > 2 || !size) return UsageError(shell, "red");
    // The buffer is shared between this handler and the lambda. If Ctrl-C ends the wait, the
    // handler returns but the lambda's copy keeps the memory alive for the call that is still
    // writing into it. The zero fill matters as well: ShowData finds the end of the data by the
    // last byte that is not NUL.
    auto buffer = std::make_shared<std::string>(static_cast<std::size_t>(*size), '\0');
    CALL_OR_LEAVE(status, shell.Call([buffer, a = args[0].text] {
        return gp_red(a.c_str(), buffer->data(), static_cast<unsigned>(buffer->size()));
    }));
    const Outcome outcome = Report(shell, status);
    // GPCARD_OK does not say that the buffer was filled, so false is passed and NUL bytes at the
    // end of an answer are not shown. Moving the string out is possible because the call has
    // finished once this point is reached.
    if (status == GPCARD_OK) ShowData(shell, std::move(*buffer), false);
    return outcome;
}

// One body for red1 and red2, which differ in the library call alone. gp_red2 has an address
// parameter, but this command takes no address and passes an empty string. The only word is the
// size, hence index 0 here and index 1 in Read.
Outcome UnaddressedRead(Shell& shell, const Args& args, bool second) {
    const char* name = second ? "red2" : "red1";
    std::optional<int64_t> size = OptionalIntArg(args, 0, 1024, 0, kMaxBuffer);
    if (args.size() > 1 || !size) return UsageError(shell, name);
    auto buffer = std::make_shared<std::string>(static_cast<std::size_t>(*size), '\0');
    CALL_OR_LEAVE(status, shell.Call([buffer, second] {
        const auto n = static_cast<unsigned>(buffer->size());
        return second ? gp_red2("", buffer->data(), n) : gp_red1(buffer->data(), n);
    }));
    const Outcome outcome = Report(shell, status);
    if (status == GPCARD_OK) ShowData(shell, std::move(*buffer), false);
    return outcome;
}

// Write, then read from the same devices: the usual question and answer.
Outcome Query(Shell& shell, const Args& args) {
    if (args.size() != 2) return UsageError(shell, "query");
    const std::string a = args[0].text;
    // The address is copied into this lambda and not moved, because the read below uses it again.
    CALL_OR_LEAVE(written, shell.Call([a, t = args[1].text] { return gp_wrt(a.c_str(), t.c_str()); }));
    shell.out << "wrt ";
    // A failed write ends the command here: without the question there is no answer to wait for,
    // and a read would only run into the bus timeout or pick up old data. The "wrt " and "red "
    // prefixes tell the two status lines apart.
    if (Report(shell, written) != Outcome::Ok) return Outcome::Failed;
    auto buffer = std::make_shared<std::string>(1024, '\0');
    CALL_OR_LEAVE(status, shell.Call([buffer, a] {
        return gp_red(a.c_str(), buffer->data(), static_cast<unsigned>(buffer->size()));
    }));
    shell.out << "red ";
    const Outcome outcome = Report(shell, status);
    if (status == GPCARD_OK) ShowData(shell, std::move(*buffer), false);
    return outcome;
}

Outcome Read1(Shell& shell, const Args& args) { return UnaddressedRead(shell, args, false); }
Outcome Read2(Shell& shell, const Args& args) { return UnaddressedRead(shell, args, true); }

Outcome ReadReset(Shell& shell, const Args& args) {
    if (!args.empty()) return UsageError(shell, "redrst");
    CALL_OR_LEAVE(status, shell.Call(gp_redrst));
    return Report(shell, status);
}

Outcome TransferIn(Shell& shell, const Args& args) {
    std::optional<int64_t> size = OptionalIntArg(args, 1, 65536, 0, kMaxBuffer);
    if (args.empty() || args.size() > 2 || !size) return UsageError(shell, "tfrin");
    auto buffer = std::make_shared<std::string>(static_cast<std::size_t>(*size), '\0');
    CALL_OR_LEAVE(status, shell.Call([buffer, a = args[0].text] {
        return gp_tfrin(a.c_str(), static_cast<unsigned>(buffer->size()), buffer->data());
    }));
    // 61 here is the normal end of a transfer that filled the buffer.
    const Outcome outcome = Report(shell, status, StatusContext::TransferIn, GPCARD_BUFFER_FULL);
    // The status decides how the length is found. If 4 bytes were asked for and 01 02 00 00
    // arrived, status 61 means the buffer is full and all 4 are shown; with GPCARD_OK the two NUL
    // bytes can't be told from the unused rest of the buffer, and 2 are shown.
    if (status == GPCARD_OK || status == GPCARD_BUFFER_FULL)
        ShowData(shell, std::move(*buffer), status == GPCARD_BUFFER_FULL);
    return outcome;
}

// Opens the transfer that tfrins then reads piece by piece and tfrend closes. The shell keeps no
// record of an open transfer, so the order is up to the user, and a call out of turn is answered
// by whatever status the library returns.
Outcome TransferInit(Shell& shell, const Args& args) {
    if (args.size() != 1) return UsageError(shell, "tfrinit");
    CALL_OR_LEAVE(status, shell.Call([a = args[0].text] { return gp_tfrinit(a.c_str()); }));
    return Report(shell, status);
}

Outcome TransferPiece(Shell& shell, const Args& args) {
    std::optional<int64_t> size = OptionalIntArg(args, 0, 256, 0, kMaxBuffer);
    if (args.size() > 1 || !size) return UsageError(shell, "tfrins");
    auto buffer = std::make_shared<std::string>(static_cast<std::size_t>(*size), '\0');
    CALL_OR_LEAVE(status,
                  shell.Call([buffer] { return gp_tfrins(static_cast<unsigned>(buffer->size()), buffer->data()); }));
    // 24 is the normal last piece of a transfer.
    const Outcome outcome = Report(shell, status, StatusContext::Piece, GPCARD_SHORT_PIECE);
    // Here the meaning is the reverse of TransferIn: GPCARD_OK says the piece filled the buffer,
    // so trailing NUL bytes are data, while 24 says it came short and the end has to be found from
    // the content.
    if (status == GPCARD_OK || status == GPCARD_SHORT_PIECE) ShowData(shell, std::move(*buffer), status == GPCARD_OK);
    return outcome;
}

Outcome TransferEnd(Shell& shell, const Args& args) {
    if (!args.empty()) return UsageError(shell, "tfrend");
    CALL_OR_LEAVE(status, shell.Call(gp_tfrend));
    return Report(shell, status);
}

// --- Bus control commands ---------------------------------------------------------

template <NoArgumentCall Function>
Outcome Unaddressed(Shell& shell, const Args& args) {
    // The library function is a template argument, so each table entry gets its own instance with
    // the plain handler signature. An instance doesn't know under which command name it was
    // entered, which is why it complains in general words instead of calling UsageError.
    if (!args.empty()) return Complain(shell, "this command takes no arguments");
    CALL_OR_LEAVE(status, shell.Call(Function));
    return Report(shell, status);
}

// The address string is optional: without one, each function does its
// unaddressed form (all devices, or the register write of go to local).
template <AddressCall Function>
Outcome OptionallyAddressed(Shell& shell, const Args& args) {
    // Blanks separate words, so "clr 1 5" arrives as two words and is refused, while the quoted
    // form with both addresses arrives as one word and is passed on. An absent address becomes an
    // empty string, not a null pointer.
    if (args.size() > 1) return Complain(shell, "one address string at most (quote it if it has blanks)");
    CALL_OR_LEAVE(status,
                  shell.Call([a = args.empty() ? std::string() : args[0].text] { return Function(a.c_str()); }));
    return Report(shell, status);
}

// --- Serial poll and service-request waits ------------------------------------------

Outcome PollWith(Shell& shell, const Args& args, bool second) {
    if (args.size() != 1) return UsageError(shell, second ? "rds1" : "rds");
    // make_shared sets all 16 bytes to zero. As with the read buffers, the lambda's copy keeps
    // them alive if the wait is interrupted.
    auto status_bytes = std::make_shared<std::array<unsigned char, 16>>();
    CALL_OR_LEAVE(status, shell.Call([status_bytes, second, a = args[0].text] {
        return second ? gp_rds1(a.c_str(), status_bytes->data()) : gp_rds(a.c_str(), status_bytes->data());
    }));
    const Outcome outcome = Report(shell, status);
    // The library gives back bare bytes in the order of the address list, so the string is split a
    // second time here to label byte i with address i.
    std::optional<std::vector<int>> addresses = SplitAddresses(args[0].text);
    // The limit keeps i at 13 or less, inside the 16-byte array. With a longer list, or a string
    // that SplitAddresses refuses, the status line still appears but the bytes are left out.
    if (status == GPCARD_OK && addresses && addresses->size() <= 14) {
        for (std::size_t i = 0; i < addresses->size(); ++i) {
            char label[16];
            std::snprintf(label, sizeof label, "  %2d: ", (*addresses)[i]);
            shell.out << label << StatusByteText((*status_bytes)[i]) << "\n";
        }
    }
    return outcome;
}

Outcome Poll(Shell& shell, const Args& args) { return PollWith(shell, args, false); }
Outcome Poll1(Shell& shell, const Args& args) { return PollWith(shell, args, true); }

// Shared by tmout and delay, which both take one integer and return a status; for delay the number
// is just a value. Negative numbers are let through, so judging them is left to the library.
template <IntCall Function>
Outcome Seconds(Shell& shell, const Args& args, const char* name, StatusContext context, bool settings = false) {
    std::optional<int64_t> seconds = IntArg(args, 0);
    if (args.size() != 1 || !seconds) return UsageError(shell, name);
    CALL_OR_LEAVE(status, shell.Call([n = static_cast<int>(*seconds)] { return Function(n); }, settings));
    return Report(shell, status, context);
}

// The driver's wait cannot be ended from outside, so at the terminal a wait
// of N seconds is N requests of one second each: Ctrl-C ends it within a
// second and leaves no request behind in the driver.  SRQ is a level that
// only a serial poll takes away, so nothing is missed between two requests.
// In a script the wait is the one request asked for.
template <IntCall Function>
Outcome SrqWait(Shell& shell, const Args& args, const char* name) {
    // Only the number of words and the 32-bit range are checked here. Zero and negative values go
    // to the library unchanged in the single request below.
    std::optional<int64_t> seconds = IntArg(args, 0);
    if (args.size() != 1 || !seconds) return UsageError(shell, name);
    // The split into one-second requests is used for 2 to 2147483 seconds (kIntMax / 1000) and
    // only while Ctrl-C is caught. Everything else is one request with the number as typed.
    if (!InterruptsCaught() || *seconds <= 1 || *seconds > kIntMax / 1000) {
        CALL_OR_LEAVE(status, shell.Wait([n = static_cast<int>(*seconds)] { return Function(n); }));
        return Report(shell, status, StatusContext::SrqWait);
    }
    int status = -1;  // what a request gives when no service request came in time
    // Only -1 keeps the loop going; a service request or any other status, such as -9, ends it and
    // is reported. With 5 seconds and a service request in the third, two requests return -1, the
    // third returns GPCARD_OK, and the last two are not made.
    for (int64_t left = *seconds; left > 0 && status == GPCARD_FAILED && !Interrupted(); --left) {
        const std::optional<int> got = shell.Wait([] { return Function(1); });
        // No result means the wait itself was broken off. The status stays at -1, so the test
        // below can report the interruption.
        if (!got) break;
        status = *got;
    }
    // The status is tested first, so a service request that arrives together with Ctrl-C is still
    // reported as one and not lost behind the interruption.
    if (status == GPCARD_FAILED && Interrupted()) {
        shell.out << "interrupted: no service request yet\n";
        shell.last_error = "interrupted";
        return Outcome::Failed;
    }
    return Report(shell, status, StatusContext::SrqWait);
}

Outcome WaitSrq(Shell& shell, const Args& args) { return SrqWait<gp_wsrq>(shell, args, "wsrq"); }
Outcome WaitSrqB(Shell& shell, const Args& args) { return SrqWait<gp_wsrqb>(shell, args, "wsrqb"); }

// Serial-polls each address but the own one (which the library refuses) and
// lists those that answer.  A poll takes a device's service request away, as
// rds does.  60 (no device) and 53 (no answer in the bus timeout) are the
// silent addresses.
Outcome Scan(Shell& shell, const Args& args) {
    if (!args.empty()) return UsageError(shell, "scan");
    int answered = 0;
    bool failed = false;
    for (int address = 0; address <= 30; ++address) {
        // With own address 0 this leaves 30 polls. Init accepts addresses up to 0xFFFF, and one
        // above 30 matches nothing here, so all 31 are polled.
        if (address == shell.own_address) continue;
        if (Interrupted()) {
            shell.out << "interrupted before address " << address << "\n";
            return Outcome::Failed;
        }
        // A new buffer for each address starts at zero and can't be written by a call left over
        // from an earlier one. Only its first byte is used, since each poll names a single
        // address.
        auto status_byte = std::make_shared<std::array<unsigned char, 16>>();
        const std::optional<int> got =
            shell.Call([status_byte, address] { return gp_rds(std::to_string(address).c_str(), status_byte->data()); });
        if (!got) {
            shell.out << "interrupted at address " << address << "\n";
            shell.last_error = "interrupted";
            return Outcome::Failed;
        }
        const int status = *got;
        shell.NoteStatus(status);
        char label[16];
        std::snprintf(label, sizeof label, "  %2d: ", address);
        if (status == GPCARD_OK) {
            shell.out << label << StatusByteText((*status_byte)[0]) << "\n";
            ++answered;
        } else if (status != GPCARD_NOT_READY && status != GPCARD_IO_DEVICE) {
            // An unexpected status makes the whole scan fail, but the remaining addresses are
            // still polled unless it is GPCARD_SYSTEM_ERROR.
            shell.out << label << StatusText(status) << "\n";
            failed = true;
            if (status == GPCARD_SYSTEM_ERROR) return Outcome::Failed;  // no card: the other polls would say the same
        }
    }
    shell.out << answered << (answered == 1 ? " device answers" : " devices answer")
              << " the serial poll at 0-30 (own address " << shell.own_address << " not polled)\n";
    return failed ? Outcome::Failed : Outcome::Ok;
}

// --- Service-request notification ----------------------------------------------------

Outcome AwaitNotice(Shell& shell, int64_t seconds) {
    // An empty code covers a missing window, a wait that ran out and Ctrl-C; the tests below
    // separate the last from the others. Srq limits its seconds to 3600, so the milliseconds come
    // to 3600000 at most and fit an int.
    SrqWindow* window = shell.Window();
    std::optional<WPARAM> code = window ? window->Wait(static_cast<int>(seconds * 1000)) : std::nullopt;
    if (!code && Interrupted()) {
        shell.out << "interrupted: no WM_GP_SRQ yet" << (shell.srq_armed ? " (the notice stays armed)" : "") << "\n";
        return Outcome::Failed;
    }
    if (!code) {
        shell.out << "no WM_GP_SRQ within " << seconds << " s\n";
        return Outcome::Failed;
    }
    // One notice uses up the arming, whatever its code. Without this, a later "srq off" would wait
    // for a second notice.
    shell.srq_armed = false;
    shell.out << "WM_GP_SRQ " << *code << " (" << NoticeMeaning(*code) << ")\n";
    // A notice with another code did arrive and is printed, but it doesn't stand for a service
    // request, so the command fails and a script run with -e can stop on it.
    return *code == GP_SRQ_NOTICE_1 ? Outcome::Ok : Outcome::Failed;
}

Outcome Srq(Shell& shell, const Args& args) {
    const std::string mode = args.empty() ? "" : args[0].text;
    // A bad number is not reported at once: it leaves seconds empty, which makes the tests for on
    // and wait fail and ends in the usage message. The default of 5 matters for "srq wait" alone,
    // since "srq on" without a number returns as soon as the notice is armed.
    std::optional<int64_t> seconds = OptionalIntArg(args, 1, 5, 0, 3600);
    if (mode == "on" && args.size() <= 2 && seconds) {
        SrqWindow* window = shell.Window();
        if (window == nullptr) return Complain(shell, "no window for the notice");
        const int status = gp_srq(window->handle(), 1);
        Report(shell, status, StatusContext::SrqNotify);
        if (status != GPCARD_OK) return Outcome::Failed;
        // Set only after the library accepted the request, so that "off" after a refused "on"
        // doesn't wait for a notice that nobody will send.
        shell.srq_armed = true;
        return args.size() == 2 ? AwaitNotice(shell, *seconds) : Outcome::Ok;
    }
    if (mode == "wait" && args.size() <= 2 && seconds) return AwaitNotice(shell, *seconds);
    if (mode == "off" && args.size() == 1) {
        // The outcome is that of switching off. The notice shown afterwards carries another code
        // than a service request would, so the result of AwaitNotice is dropped, and the flag is
        // cleared even if no notice comes within the 2 seconds.
        const Outcome outcome = Report(shell, gp_srq(shell.Window() ? shell.Window()->handle() : nullptr, 0));
        // Turning it off makes the driver answer the armed wait: show that notice.
        if (shell.srq_armed) AwaitNotice(shell, 2);
        shell.srq_armed = false;
        return outcome;
    }
    return UsageError(shell, "srq");
}

// --- Timing, delimiter and value helpers -------------------------------------------

Outcome Timeout(Shell& shell, const Args& args) {
    return Seconds<gp_tmout>(shell, args, "tmout", StatusContext::Generic, true);
}
Outcome Wait(Shell& shell, const Args& args) {
    std::optional<int64_t> seconds = IntArg(args, 0);
    if (args.size() != 1 || !seconds) return UsageError(shell, "wait");
    CALL_OR_LEAVE(status, shell.Wait([n = static_cast<int>(*seconds)] { return gp_wait(n); }));
    return Report(shell, status);
}
Outcome Delay(Shell& shell, const Args& args) {
    return Seconds<gp_delay>(shell, args, "delay", StatusContext::Generic);
}

Outcome SetDelay(Shell& shell, const Args& args) {
    std::optional<int64_t> value = IntArg(args, 0);
    if (args.size() != 1 || !value) return UsageError(shell, "setdelay");
    // What comes back is the value itself, not a status, so it goes neither to Report nor to
    // NoteStatus. Setting 25 and getting 25 is success; getting 0 is failure.
    CALL_OR_LEAVE(result, shell.Call([v = static_cast<int>(*value)] { return gp_setdelay(v); }));
    // The value comes back on success and 0 on failure.
    const bool ok = result == *value && (result != 0 || *value == 0);
    shell.out << result << (ok ? " (set)" : " (failed)") << "\n";
    return ok ? Outcome::Ok : Outcome::Failed;
}

Outcome Delimiter(Shell& shell, const Args& args) {
    // Both codes are required, the write delimiter first. They are passed on without a check of
    // their meaning, which belongs to the driver.
    std::optional<int64_t> first = IntArg(args, 0), second = IntArg(args, 1);
    if (args.size() != 2 || !first || !second) return UsageError(shell, "delm");
    CALL_OR_LEAVE(
        status,
        shell.Call([w = static_cast<int>(*first), r = static_cast<int>(*second)] { return gp_delm(w, r); }, true));
    return Report(shell, status);
}

// The width, 8 or 4, selects the command name, the library function and the number of digits
// together.
Outcome BytesToValue(Shell& shell, const Args& args, std::size_t width) {
    const char* name = width == 8 ? "strtodbl" : "strtoflt";
    std::string error;
    std::optional<std::string> bytes = ParseHexBytes(args, &error);
    // The library functions get a bare pointer and no length, so the exact size has to be enforced
    // here; with fewer bytes they would read past the end of the string.
    if (!bytes || bytes->size() != width) return UsageError(shell, name);
    char text[64];
    if (width == 8) {
        double value = 0;
        gp_strtodbl(bytes->data(), &value);
        // 17 significant digits are enough to get the same double back from the text, and 9 are
        // enough for a float. That is why the float nearest to 0.1 is printed as 0.100000001 and
        // not as 0.1.
        std::snprintf(text, sizeof text, "%.17g", value);
    } else {
        float value = 0;
        gp_strtoflt(bytes->data(), &value);
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    }
    shell.out << text << "\n";
    return Outcome::Ok;
}

Outcome ToDouble(Shell& shell, const Args& args) { return BytesToValue(shell, args, 8); }
Outcome ToFloat(Shell& shell, const Args& args) { return BytesToValue(shell, args, 4); }

// --- Register access ----------------------------------------------------------------

Outcome PortRead(Shell& shell, const Args& args, bool word) {
    const char* name = word ? "winport" : "inport";
    if (args.size() != 1) return UsageError(shell, name);
    std::optional<int> port = PortArg(shell, args[0].text, name);
    if (!port) return Outcome::Failed;
    const int at = *port;
    CALL_OR_LEAVE(got, shell.Call([word, at] { return static_cast<int>(word ? wInPort(at) : InPort(at)); }));
    // Back to the 16 bits the port function returned, without any sign extension from the way
    // through int. The signed view on the next line turns a status back into its number: 0xFFF7 is
    // 65527 as data and -9 as a status.
    const auto result = static_cast<unsigned short>(got);
    const auto as_status = static_cast<int16_t>(result);
    // Only a byte read can tell a status from data. A word read may return any 16-bit pattern, so
    // nothing is noted for it.
    if (!word) shell.NoteStatus(result > 0xFF ? as_status : 0);
    shell.out << Hex(result, word ? 4 : 2) << " (" << result;
    if (!word && result > 0xFF) {  // only a status is wider than a byte
        shell.out << ": status " << StatusText(as_status) << ")\n";
        return Outcome::Failed;
    }
    // 0xFFF7 may be a real register value or the status -9, and the result alone can't settle it.
    // Both readings are shown, and the command counts as successful.
    if (word && result == 0xFFF7) shell.out << ", or the status " << StatusText(as_status);
    shell.out << ")\n";
    return Outcome::Ok;
}

Outcome PortWrite(Shell& shell, const Args& args, bool word) {
    const char* name = word ? "woutport" : "outport";
    // The value is checked before the port, so a mistyped value is refused without asking the card
    // for its port base.
    std::optional<int64_t> value = IntArg(args, 1, 0, 0xFFFF);
    if (args.size() != 2 || !value) return UsageError(shell, name);
    std::optional<int> port = PortArg(shell, args[0].text, name);
    if (!port) return Outcome::Failed;
    const auto v = static_cast<unsigned short>(*value);
    const int at = *port;
    CALL_OR_LEAVE(got, shell.Call([word, at, v] { return static_cast<int>(word ? wOutPort(at, v) : OutPort(at, v)); }));
    const auto result = static_cast<unsigned short>(got);
    // Success gives back the value itself; anything else is a status.
    if (result != v) shell.NoteStatus(static_cast<int16_t>(result));
    // Writing 0x12 and getting 0x0012 back means it was written; getting 0xFFF7 back is reported
    // as status -9.
    if (result == v) {
        shell.out << Hex(result, 4) << " (written)\n";
        return Outcome::Ok;
    }
    shell.out << Hex(result, 4) << " (failed: status " << StatusText(static_cast<int16_t>(result)) << ")\n";
    return Outcome::Failed;
}

Outcome InPortCommand(Shell& shell, const Args& args) { return PortRead(shell, args, false); }
Outcome WInPortCommand(Shell& shell, const Args& args) { return PortRead(shell, args, true); }
Outcome OutPortCommand(Shell& shell, const Args& args) { return PortWrite(shell, args, false); }
Outcome WOutPortCommand(Shell& shell, const Args& args) { return PortWrite(shell, args, true); }

// --- The shell itself ------------------------------------------------------------------

Outcome Show(Shell& shell, const Args& args) {
    // The words take effect one after the other, so "show hex 256" sets both the view and the
    // limit. A word that is not understood ends the command, but the ones before it have already
    // been applied. Without any words the current settings are just printed.
    for (const Word& word : args) {
        if (word.text == "auto")
            shell.view = DataView::Auto;
        else if (word.text == "text")
            shell.view = DataView::Text;
        else if (word.text == "hex")
            shell.view = DataView::Hex;
        else if (std::optional<int64_t> limit = ParseInteger(word.text, 0, kMaxBuffer))
            shell.hex_limit = static_cast<std::size_t>(*limit);
        else
            return UsageError(shell, "show");
    }
    const char* view = shell.view == DataView::Auto ? "auto" : shell.view == DataView::Text ? "text" : "hex";
    shell.out << "data shown as " << view << ", hex dumps up to " << shell.hex_limit << " bytes\n";
    return Outcome::Ok;
}

Outcome Echo(Shell& shell, const Args& args) {
    shell.out << (args.empty() ? "" : args[0].text) << "\n";
    return Outcome::Ok;
}

// Declared ahead because the table below refers to Help and Help walks the table.
Outcome Help(Shell& shell, const Args& args);

Outcome Quit(Shell&, const Args&) { return Outcome::Quit; }

// Each entry holds the name, the usage, the help text, the handler and, for the text commands, the
// index of the word that takes the rest of the line as typed: 1 for wrt, whose word 0 is the
// address, and 0 for wtb. Names must be unique, since FindCommand returns the first match, and
// must agree with the names the handlers give to UsageError. Help lists the commands in this
// order.
const std::vector<Command> kCommands = {
    {"init", "[OWN]", "gp_init: probe the card, set the controller's own address (default 0)", Init},
    {"cardinfo", "", "gp_cardinfo: the card's port base and second resource word", CardInfo},
    {"myadr", "", "gp_myadr: the driver's own-address value", MyAddress},
    {"count", "", "gp_count: the driver's count value", Count},
    {"ifc", "", "gp_cli: interface clear (also: cli)", Unaddressed<gp_cli>},
    {"ren", "", "gp_ren: remote enable", Unaddressed<gp_ren>},
    {"llo", "", "gp_llo: local lockout", Unaddressed<gp_llo>},
    {"clr", "[ADDR]", "gp_clr: device clear (no ADDR: an empty address list)", OptionallyAddressed<gp_clr>},
    {"lcl", "[ADDR]", "gp_lcl: go to local (no ADDR: 0x10 to port base + 6)", OptionallyAddressed<gp_lcl>},
    {"trg", "[ADDR]", "gp_trg: trigger (no ADDR: trigger all)", OptionallyAddressed<gp_trg>},
    {"wrt", "ADDR TEXT", "gp_wrt: address the devices and send the text as typed", Write, 1},
    {"wtb", "TEXT", "gp_wtb: send the text without addressing", WriteBus, 0},
    {"tfrout", "ADDR TEXT | ADDR -x HEX... | ADDR @FILE", "gp_tfrout: send bytes unchanged", TransferOut, 1},
    {"tfrout_unt", "ADDR TEXT | ADDR -x HEX... | ADDR @FILE", "gp_tfrout_unt: as tfrout, untimed request",
     TransferOutUnt, 1},
    {"query", "ADDR TEXT", "gp_wrt then gp_red (1024 bytes): send the text, read the answer", Query, 1},
    {"red", "ADDR [SIZE]", "gp_red: address the devices and read (SIZE default 1024)", Read},
    {"red1", "[SIZE]", "gp_red1: read without addressing", Read1},
    {"red2", "[SIZE]", "gp_red2: read with the second read request", Read2},
    {"redrst", "", "gp_redrst: reset the read state", ReadReset},
    {"tfrin", "ADDR [SIZE]", "gp_tfrin: block transfer in (SIZE default 65536)", TransferIn},
    {"tfrinit", "ADDR", "gp_tfrinit: open a staged transfer", TransferInit},
    {"tfrins", "[SIZE]", "gp_tfrins: next piece of the staged transfer (SIZE default 256)", TransferPiece},
    {"tfrend", "", "gp_tfrend: close the staged transfer", TransferEnd},
    {"rds", "ADDR", "gp_rds: serial poll, one status byte per address", Poll},
    {"rds1", "ADDR", "gp_rds1: serial poll with the second poll request", Poll1},
    {"scan", "", "gp_rds at every address 0-30 but the own one: who answers", Scan},
    {"wsrq", "SECONDS", "gp_wsrq: wait for a service request (Ctrl-C ends it)", WaitSrq},
    {"wsrqb", "SECONDS", "gp_wsrqb: wait with the second wait request", WaitSrqB},
    {"srq", "on [SECONDS] | wait [SECONDS] | off",
     "gp_srq: arm the WM_GP_SRQ notice (and wait for it), wait for it (default 5 s), or turn it off", Srq},
    {"tmout", "SECONDS", "gp_tmout: set the bus timeout", Timeout},
    {"wait", "SECONDS", "gp_wait: have the driver wait", Wait},
    {"delay", "VALUE", "gp_delay: hand the driver a delay value", Delay},
    {"setdelay", "VALUE", "gp_setdelay: set the driver's delay value", SetDelay},
    {"delm", "WRITE READ", "gp_delm: set the delimiter pair (codes are the driver's)", Delimiter},
    {"strtodbl", "HEX", "gp_strtodbl: 8 bytes as a double", ToDouble},
    {"strtoflt", "HEX", "gp_strtoflt: 4 bytes as a float", ToFloat},
    {"inport", "PORT", "InPort: read a byte (PORT +N: port base + N)", InPortCommand},
    {"winport", "PORT", "wInPort: read a word", WInPortCommand},
    {"outport", "PORT VALUE", "OutPort: write a byte", OutPortCommand},
    {"woutport", "PORT VALUE", "wOutPort: write a word", WOutPortCommand},
    {"show", "[auto|text|hex] [LIMIT]", "how read data is shown, and the hex dump limit", Show},
    {"echo", "TEXT", "print the text as typed (for transcripts)", Echo, 0},
    {"help", "[COMMAND | statuses]", "this list, one command, or the status values", Help},
    {"quit", "", "leave gpsh (also: exit)", Quit},
};

Outcome Help(Shell& shell, const Args& args) {
    if (args.size() == 1 && args[0].text == "statuses") {
        // This list is written out by hand, so a status added to the library has to be added here
        // too or it won't appear.
        for (int status : {0, 2, 24, 53, 60, 61, -1, -2, -3, -4, -5, -9})
            shell.out << "  " << StatusText(status) << "\n";
        return Outcome::Ok;
    }
    if (args.size() == 1) {
        // The lookup goes through FindCommand, so the other spellings work as well: "help exit"
        // describes quit.
        const Command* command = FindCommand(args[0].text);
        if (command == nullptr) return Complain(shell, "no command '" + args[0].text + "'");
        shell.out << command->name << " " << command->usage << "\n  " << command->help << "\n";
        return Outcome::Ok;
    }
    if (!args.empty()) return UsageError(shell, "help");
    for (const Command& command : kCommands) {
        // Both branches start the help text after 33 characters: two blanks, the 30-character
        // column and one blank, or, on a line of its own, 32 blanks and the same one blank.
        // Changing one width means changing the other.
        std::string left = std::string(command.name) + " " + command.usage;
        // A long usage gets its own line.
        if (left.size() < 30)
            left.resize(30, ' ');
        else
            left += "\n" + std::string(32, ' ');
        shell.out << "  " << left << " " << command.help << "\n";
    }
    shell.out << "ADDR is an address string (\"3\", \"1,5 12\"; quote it if it has blanks).\n"
                 "TEXT is the rest of the line exactly as typed: quotes, backslashes and blanks\n"
                 "are sent.  Other words take escapes (\\n \\r \\t \\xHH) and quotes.  A '#'\n"
                 "standing alone (\" # \") starts a comment, so \"#15abcde\" is sent.  A leading '-'\n"
                 "on a command keeps its failure from stopping a script run with -e.  At the\n"
                 "terminal Ctrl-C cancels the line, ends srq wait, wsrq and scan, and brings\n"
                 "the prompt back from any call (which finishes in the background, its\n"
                 "result dropped).\n"
                 "Reads report no byte count: gpsh clears the buffer and shows it up to its\n"
                 "last non-NUL byte (all of it when the status says the buffer was filled).\n";
    return Outcome::Ok;
}

}  // namespace

const std::vector<Command>& CommandTable() { return kCommands; }

// Returns null for an unknown name, which callers have to check. The pointer leads into the
// constant table, so it stays valid while the program runs and must not be deleted. The other
// spellings are turned into table names first, so "cli" finds the entry ifc, and the comparison is
// case-sensitive.
const Command* FindCommand(const std::string& name) {
    const std::string canonical = name == "cli" ? "ifc" : name == "exit" ? "quit" : name == "?" ? "help" : name;
    for (const Command& command : kCommands)
        if (canonical == command.name) return &command;
    return nullptr;
}

}  // namespace gpsh
