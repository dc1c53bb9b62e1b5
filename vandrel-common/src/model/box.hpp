#pragma once

#include <memory>
#include <utility>

namespace vandrel::common {

// A value kept in its own heap allocation, copied and compared like the value itself. It
// keeps a large, rare alternative of a variant from making every value of the variant large.
// Built implicitly from the value, so a variant holding a Box<T> still takes a T.
template <class T>
class Box {
  public:
    Box() : ptr_(std::make_unique<T>()) {}
    Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
    Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
    // Moving hands the allocation over and leaves the source empty, like a unique_ptr: an
    // empty box may only be assigned, copied or destroyed.
    Box(Box&& other) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other)
            ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
        return *this;
    }
    Box& operator=(Box&& other) noexcept = default;
    ~Box() = default;

    T& operator*() { return *ptr_; }
    const T& operator*() const { return *ptr_; }
    T* operator->() { return ptr_.get(); }
    const T* operator->() const { return ptr_.get(); }
    T& get() { return *ptr_; }
    const T& get() const { return *ptr_; }

  private:
    std::unique_ptr<T> ptr_;
};

}  // namespace vandrel::common
