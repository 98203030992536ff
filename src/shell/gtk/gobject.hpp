#pragma once
// Owning reference to a GObject: unrefs on destruction, refs on copy.
#include <utility>

#include <glib-object.h>

namespace shell::gtk {

template <class T>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns (a "transfer full" return value).
  static GRef adopt(T* p) { GRef r; r.p_ = p; return r; }
  // Adds a reference of its own.
  static GRef share(T* p) { GRef r; r.p_ = p; if (p) g_object_ref(p); return r; }
  GRef(const GRef& o) : p_(o.p_) { if (p_) g_object_ref(p_); }
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef o) noexcept { std::swap(p_, o.p_); return *this; }
  ~GRef() { if (p_) g_object_unref(p_); }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A signal handler as GLib wants it; unlike G_CALLBACK it takes a lambda's commas.
template <class Fn>
GCallback signal_handler(Fn* fn) {
  return reinterpret_cast<GCallback>(fn);
}

}  // namespace shell::gtk
