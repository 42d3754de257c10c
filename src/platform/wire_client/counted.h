// A counted reference to an object that keeps its own count (Retain and
// Release): a request record held by a connection, a caller or a driver.
// Dropped with its holder; the last Release frees the object.
#pragma once

namespace gpcard::wire_client {

template <class T>
class Counted {
   public:
    Counted() = default;
    // Takes a reference of its own.
    explicit Counted(T& object) : object_(&object) { object_->Retain(); }
    // Takes over a reference already counted.
    static Counted Adopt(T* object) {
        Counted counted;
        counted.object_ = object;
        return counted;
    }
    Counted(const Counted& other) : object_(other.object_) {
        if (object_ != nullptr) object_->Retain();
    }
    Counted(Counted&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Counted& operator=(Counted other) noexcept {
        T* const held = object_;
        object_ = other.object_;
        other.object_ = held;
        return *this;
    }
    ~Counted() { reset(); }
    void reset() {
        if (object_ != nullptr) object_->Release();
        object_ = nullptr;
    }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }
    bool operator==(const Counted& other) const { return object_ == other.object_; }

   private:
    T* object_ = nullptr;
};

}  // namespace gpcard::wire_client
