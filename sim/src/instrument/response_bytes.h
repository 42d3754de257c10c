// The bytes of a response on their way from an instrument's output queue to
// a reply: a string of its own, or a block that the instrument keeps, shared
// read-only, with a short tail of the message's own (its terminator).  A kept
// block is so written once into the connection (or its ring), not copied into
// each response.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace gpsim {

// A block's bytes, written by whoever made it before it is shared, never after.
struct SharedBlock {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    size_t capacity = 0;
    std::string_view view() const { return {bytes.get(), size}; }
};

class Bytes {
   public:
    Bytes() = default;
    // Implicit, so that a response made as a string is its Bytes.
    Bytes(std::string own) : own_(std::move(own)) {}
    Bytes(const char* own) : own_(own) {}
    explicit Bytes(std::shared_ptr<const SharedBlock> kept)
        : kept_(std::move(kept)), kept_size_(kept_ ? kept_->size : 0) {}

    size_t size() const { return kept_size_ + own_.size(); }
    bool empty() const { return size() == 0; }
    // The shared part (empty when there is none), then the bytes of its own.
    std::string_view head() const { return kept_ ? kept_->view().substr(0, kept_size_) : std::string_view(); }
    std::string_view tail() const { return own_; }

    void Append(std::string_view more) { own_.append(more); }
    // Keeps the first n bytes.
    void Truncate(size_t n) {
        if (n >= size()) return;
        if (n <= kept_size_) {
            kept_size_ = n;
            own_.clear();
        } else {
            own_.resize(n - kept_size_);
        }
    }
    // Appends bytes [at, at + n) to `out`.
    void CopyTo(std::string& out, size_t at, size_t n) const {
        const std::string_view h = head();
        if (at < h.size()) {
            const size_t from_head = std::min(n, h.size() - at);
            out.append(h.substr(at, from_head));
            at += from_head;
            n -= from_head;
        }
        if (n > 0) out.append(own_, at - h.size(), n);
    }
    // Where `needle` (not empty) first begins, also across the two parts.
    size_t Find(std::string_view needle) const {
        const std::string_view h = head();
        if (h.empty()) return own_.find(needle);
        if (const size_t at = h.find(needle); at != std::string_view::npos) return at;
        const size_t back = std::min(h.size(), needle.size() - 1);
        std::string seam(h.substr(h.size() - back));
        seam.append(own_);
        const size_t at = seam.find(needle);
        return at == std::string::npos ? at : h.size() - back + at;
    }
    // All the bytes as a string of its own; a shared part is copied once.
    std::string& Flat() {
        if (kept_) {
            std::string all;
            all.reserve(size());
            all.append(head());
            all.append(own_);
            own_ = std::move(all);
            kept_.reset();
            kept_size_ = 0;
        }
        return own_;
    }
    std::string str() const {
        std::string all;
        CopyTo(all, 0, size());
        return all;
    }

    friend bool operator==(const Bytes& a, std::string_view b) {
        return a.size() == b.size() && a.head() == b.substr(0, a.kept_size_) && a.tail() == b.substr(a.kept_size_);
    }

   private:
    std::shared_ptr<const SharedBlock> kept_;
    size_t kept_size_ = 0;
    std::string own_;
};

}  // namespace gpsim
