#pragma once

#include <glib-object.h>

#include <utility>

namespace ruzo::desktop {

// Owns one reference to a GObject and drops it when it goes: the backend
// never counts references by hand. One holder is used by one thread at a
// time; the object's own reference count is thread-safe.
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  ~GObjectPtr() { reset(); }
  GObjectPtr(GObjectPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& other) noexcept {
    if (this != &other) {
      reset();
      m_object = std::exchange(other.m_object, nullptr);
    }
    return *this;
  }
  // A copy holds a reference of its own.
  GObjectPtr(const GObjectPtr& other) : m_object(other.m_object) {
    if (m_object != nullptr) g_object_ref(m_object);
  }
  GObjectPtr& operator=(const GObjectPtr& other) {
    if (this != &other) *this = share(other.m_object);
    return *this;
  }

  // Takes over the reference the caller holds (what a `_new` call returns).
  static GObjectPtr adopt(T* object) {
    GObjectPtr owned;
    owned.m_object = object;
    return owned;
  }
  // Takes a reference of its own (an object lent by a signal or a getter).
  static GObjectPtr share(T* object) {
    if (object != nullptr) g_object_ref(object);
    return adopt(object);
  }

  void reset() {
    if (m_object != nullptr) g_object_unref(std::exchange(m_object, nullptr));
  }
  T* get() const { return m_object; }
  explicit operator bool() const { return m_object != nullptr; }

 private:
  T* m_object = nullptr;
};

}  // namespace ruzo::desktop
