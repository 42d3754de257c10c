// An independent model of the address-string grammar, written from the rules
// and not from the parser, so that the fuzzer can compare the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gpcard::fuzz {

struct ModelList {
    enum class Verdict { Ok, BadByte, TooMany, OwnAddress };
    Verdict verdict = Verdict::Ok;
    std::vector<uint8_t> values;  // the addresses in order, before the flag
};

// The string as the parser sees it: the bytes before the first NUL.
inline ModelList ModelParse(const uint8_t* text, size_t length, uint16_t own) {
    ModelList model;
    size_t end = 0;
    while (end < length && text[end] != 0) ++end;
    auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
    auto separator = [](uint8_t c) { return c == ' ' || c == ','; };
    for (size_t i = 0; i < end; ++i) {
        if (!digit(text[i]) && !separator(text[i])) {
            model.verdict = ModelList::Verdict::BadByte;
            return model;
        }
    }
    // A run of digits is cut into two-digit addresses from the left.
    size_t i = 0;
    while (i < end) {
        if (separator(text[i])) {
            ++i;
            continue;
        }
        size_t run = i;
        while (run < end && digit(text[run])) ++run;
        for (size_t at = i; at < run; at += 2) {
            const int value = at + 1 < run ? (text[at] - '0') * 10 + (text[at + 1] - '0') : text[at] - '0';
            model.values.push_back(static_cast<uint8_t>(value));
        }
        i = run;
    }
    if (model.values.size() > 14) {
        model.verdict = ModelList::Verdict::TooMany;
        return model;
    }
    for (uint8_t v : model.values) {
        if (v == own) {
            model.verdict = ModelList::Verdict::OwnAddress;
            return model;
        }
    }
    return model;
}

// How many bytes of a caller's string SendAddressList reads: up to the first
// NUL or the maximum length, whichever comes first.
inline size_t ModelCut(const uint8_t* text, size_t available, int32_t maxLength) {
    const size_t limit = maxLength <= 0 ? 0 : static_cast<size_t>(maxLength);
    size_t n = 0;
    while (n < limit && n < available && text[n] != 0) ++n;
    return n;
}

}  // namespace gpcard::fuzz
