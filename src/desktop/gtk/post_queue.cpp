/*
 * A queue of callables that any thread can post to and that runs them on the GLib main loop.
 * `post` appends under the mutex and adds an idle source only when none is pending. That source
 * holds a shared_ptr to the queue, which keeps the queue alive until `drain` runs. `drain` swaps
 * out the batch and clears m_scheduled before running it, so anything posted meanwhile schedules a
 * fresh idle round.
 */
#include "desktop/gtk/post_queue.h"

#include <glib.h>

#include <exception>
#include <string>

#include "core/console.h"

namespace ruzo::desktop {
namespace {

gboolean drain_cb(gpointer p) {
  (*static_cast<std::shared_ptr<PostQueue>*>(p))->drain();
  return G_SOURCE_REMOVE;
}

void run_guarded(std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    program_console_line(std::string("event-loop task failed: ") + e.what());
  }
}

}  // namespace

std::shared_ptr<PostQueue> PostQueue::create() {
  auto q = std::shared_ptr<PostQueue>(new PostQueue());
  // The weak self-reference lets `post` give each idle source a strong pointer without a reference
  // cycle.
  q->m_self = q;
  return q;
}

bool PostQueue::post(std::function<void()> fn) {
  std::lock_guard lock(m_mutex);
  if (m_stopped) return false;
  m_queue.push_back(std::move(fn));
  if (!m_scheduled) {
    m_scheduled = true;
    // The heap shared_ptr is the idle data and is deleted by the destroy notify once the one-shot
    // callback returns G_SOURCE_REMOVE.
    g_idle_add_full(G_PRIORITY_DEFAULT, &drain_cb, new std::shared_ptr<PostQueue>(m_self.lock()),
                    [](gpointer p) { delete static_cast<std::shared_ptr<PostQueue>*>(p); });
  }
  return true;
}

void PostQueue::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(m_mutex);
    batch.swap(m_queue);
    m_scheduled = false;
  }
  for (auto& fn : batch) run_guarded(fn);
}

void PostQueue::stop_and_flush() {
  std::deque<std::function<void()>> rest;
  {
    std::lock_guard lock(m_mutex);
    m_stopped = true;
    rest.swap(m_queue);
  }
  for (auto& fn : rest) run_guarded(fn);
}

bool PostQueue::stopped() const {
  std::lock_guard lock(m_mutex);
  return m_stopped;
}

}  // namespace ruzo::desktop
