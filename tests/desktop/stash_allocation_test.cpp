// A binary of its own: it replaces the global allocation functions so that a
// test can make one allocation fail, which no other test should share.

#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "desktop/bridge.h"
#include "desktop/fake_app.h"

namespace {

// Set by a test on its own thread: the next allocation there throws.
thread_local bool g_fail_next_allocation = false;

void* allocate(std::size_t size) {
  if (g_fail_next_allocation) {
    g_fail_next_allocation = false;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* allocate_nothrow(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

// Every form that pairs with the plain deletes below goes through malloc, so
// a pointer is always freed by the allocator that made it.
void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace ruzo::desktop {
namespace {

// A stash whose insert throws made no entry, so nothing would ever release
// the bytes it counted: the budget would stay up and hold the producer back.
TEST(StashAllocation, AFailedInsertGivesItsBytesBack) {
  FakeApp app;
  Bridge bridge(app, PermissionTable());
  const std::string label = "companion";
  std::string payload(5000, 'x');
  bool threw = false;
  try {
    // The label fits in the string itself and the payload is moved, so the
    // first allocation is the stash's own entry.
    g_fail_next_allocation = true;
    bridge.stash_payload(label, std::move(payload));
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  g_fail_next_allocation = false;
  ASSERT_TRUE(threw) << "the injected failure did not reach the insert";
  EXPECT_EQ(bridge.payload_budget().held(), 0u);

  // The stash goes on working: the next entry is counted and let go of.
  bridge.stash_payload(label, std::string(300, 'y'));
  EXPECT_EQ(bridge.payload_budget().held(), 300u);
  bridge.reset_page(label);
  EXPECT_EQ(bridge.payload_budget().held(), 0u);
}

}  // namespace
}  // namespace ruzo::desktop
