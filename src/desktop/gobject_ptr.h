// Owning references to GObjects and GLib strings, so no unref pair is written by hand.
#pragma once

#include <glib-object.h>

#include <memory>

namespace pvl::desktop {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p)
            g_object_unref(p);
    }
};

// Takes over one reference (the "transfer full" result of a constructor).
template <typename T>
class GObjectPtr {
  public:
    GObjectPtr() = default;
    explicit GObjectPtr(T* p) : p_(p) {}
    T* get() const { return p_.get(); }
    void reset(T* p = nullptr) { p_.reset(p); }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    std::unique_ptr<T, GObjectUnref> p_;
};

struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

}  // namespace pvl::desktop
