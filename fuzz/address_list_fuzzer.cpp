// The address-string parser and the addressing step, for any bytes and any
// maximum length, compared with an independent model of the grammar.  The
// string sits in an exact-size heap block, so a read past it is caught.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <vector>

#include "address_model.h"
#include "channel/request.h"
#include "fuzz_card.h"
#include "gpcard.h"

using namespace gpcard;
using namespace gpcard::fuzz;
using testing::Outcome;

namespace {

// The parser on its own, on a NUL-terminated exact copy of the cut string:
// the list is written only as far as the rules allow.
void CheckParser(const std::vector<uint8_t>& cut, uint8_t flag, uint16_t own) {
    auto* text = static_cast<char*>(std::malloc(cut.size() + 1));
    if (!cut.empty()) std::memcpy(text, cut.data(), cut.size());
    text[cut.size()] = '\0';
    AddressListRequest list;
    std::memset(list.bytes, 0xEE, sizeof list.bytes);
    const int parsed = ParseAddressList(text, flag, list);
    std::free(text);

    const ModelList model = ModelParse(cut.data(), cut.size(), own);
    size_t written = 0;
    switch (model.verdict) {
        case ModelList::Verdict::BadByte:
        case ModelList::Verdict::TooMany:
            FUZZ_CHECK(parsed == GPCARD_FAILED);
            break;
        case ModelList::Verdict::OwnAddress: {
            FUZZ_CHECK(parsed == kParsedOwnAddress);
            while (model.values[written] != own) ++written;  // the addresses before the own one
            break;
        }
        case ModelList::Verdict::Ok:
            FUZZ_CHECK(parsed == static_cast<int>(model.values.size()));
            written = model.values.size() + 2;
            FUZZ_CHECK(list.bytes[model.values.size()] == AddressListEnd);
            FUZZ_CHECK(list.bytes[model.values.size() + 1] == 0);
            break;
    }
    for (size_t i = 0; i < written && i < model.values.size(); ++i)
        FUZZ_CHECK(list.bytes[i] == (model.values[i] | flag));
    for (size_t i = written; i < sizeof list.bytes; ++i) FUZZ_CHECK(list.bytes[i] == 0xEE);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseEmptyDeviceDirectory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const uint8_t flag = input.ConsumeBool() ? AddressFlag : 0x00;
    const bool terminated = input.ConsumeBool();
    const bool present = input.ConsumeIntegralInRange<int>(0, 15) != 0;
    const int outcome = input.ConsumeIntegralInRange<int>(0, 3);  // ok, fail, pending ok, pending fail
    const DWORD error = kDriverErrors[input.ConsumeIntegralInRange<size_t>(0, std::size(kDriverErrors) - 1)];
    const uint16_t own = input.ConsumeIntegral<uint16_t>();
    int32_t maxLength = input.ConsumeIntegral<int32_t>();
    const std::vector<uint8_t> bytes = input.ConsumeRemainingBytes<uint8_t>();

    // The caller's string: NUL-terminated, or not and then never read past
    // its end (the maximum length is the caller's promise).
    const size_t blockSize = bytes.size() + (terminated ? 1 : 0);
    auto* block = static_cast<uint8_t*>(std::malloc(blockSize == 0 ? 1 : blockSize));
    if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
    if (terminated) block[bytes.size()] = 0;
    if (!terminated && maxLength > static_cast<int64_t>(bytes.size())) maxLength = static_cast<int32_t>(bytes.size());

    FuzzCard card(present);
    if (outcome == 1) card.driver->Script(IOCTL_GP_SET_ADDRESS_LIST, Outcome::Fail(error));
    if (outcome == 2) card.driver->Script(IOCTL_GP_SET_ADDRESS_LIST, Outcome::PendOk());
    if (outcome == 3) card.driver->Script(IOCTL_GP_SET_ADDRESS_LIST, Outcome::PendFail(error));
    card.driver->SetPendDelay(std::chrono::microseconds(0));
    SetOwnAddress(own);

    const AddressingResult result = SendAddressList(reinterpret_cast<const char*>(block), maxLength, flag);

    // The model's verdict.
    const size_t cut = ModelCut(block, bytes.size(), maxLength);
    const ModelList model = ModelParse(block, cut, own);
    int32_t status = GPCARD_OK;
    int count = 0;
    bool sent = false;
    if (maxLength <= 0) {
        status = GPCARD_NO_ADDRESS_LEN;
    } else if (static_cast<uint64_t>(maxLength) + 1 > kMemoryBudget) {
        status = GPCARD_NO_ADDRESS_MEM;
    } else if (model.verdict != ModelList::Verdict::Ok) {
        status = GPCARD_FAILED;
    } else {
        sent = true;
        if (!present) {
            status = GPCARD_SYSTEM_ERROR;
        } else if (outcome == 1 || outcome == 3) {
            // The library's one error map: its rows are pinned by the channel
            // tests' table, and none of the errors a fuzzed driver gives
            // (ERROR_IO_INCOMPLETE among them) needs a rule of its own here.
            status = MapSystemError(error);
        } else {
            count = static_cast<int>(model.values.size());
        }
        if (status != GPCARD_OK) count = 0;
    }
    FUZZ_CHECK(result.status == status);
    FUZZ_CHECK(result.count == count);
    FUZZ_CHECK(standin::test::OpenHandles(standin::test::HandleKind::Event) == 0);

    const auto log = card.driver->Log();
    FUZZ_CHECK(log.size() == (sent && present ? 1u : 0u));
    if (!log.empty()) {
        const auto& request = log[0];
        FUZZ_CHECK(request.code == IOCTL_GP_SET_ADDRESS_LIST);
        FUZZ_CHECK(request.input.size() == sizeof(AddressListRequest));
        FUZZ_CHECK(request.outputSize == 0);
        const size_t n = model.values.size();
        for (size_t i = 0; i < n; ++i) FUZZ_CHECK(request.input[i] == (model.values[i] | flag));
        FUZZ_CHECK(request.input[n] == AddressListEnd);
        FUZZ_CHECK(request.input[n + 1] == 0);
    }

    CheckParser(std::vector<uint8_t>(block, block + cut), flag, own);
    std::free(block);
    return 0;
}
