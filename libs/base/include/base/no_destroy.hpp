// A process-wide value that is built once and never destroyed, so that threads still running while the process
// ends (std::exit runs static destructors under them) never reach a destroyed object.
//
//   base::NoDestroy<Table> table;          // at namespace scope
//   table->find(key);
#pragma once

#include <new>
#include <utility>

namespace base {

template <class T>
class NoDestroy {
public:
    template <class... Args>
    explicit NoDestroy(Args&&... args) {
        ::new (static_cast<void*>(bytes_)) T(std::forward<Args>(args)...);
    }
    NoDestroy(const NoDestroy&) = delete;
    NoDestroy& operator=(const NoDestroy&) = delete;
    ~NoDestroy() = default;  // the value is left alone on purpose

    T& get() noexcept { return *std::launder(reinterpret_cast<T*>(bytes_)); }
    const T& get() const noexcept { return *std::launder(reinterpret_cast<const T*>(bytes_)); }
    T& operator*() noexcept { return get(); }
    const T& operator*() const noexcept { return get(); }
    T* operator->() noexcept { return &get(); }
    const T* operator->() const noexcept { return &get(); }

private:
    alignas(T) unsigned char bytes_[sizeof(T)];
};

}  // namespace base
