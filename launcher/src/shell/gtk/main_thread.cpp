// The queue of tasks for the main thread: any thread posts, one idle source drains the queue in
// order on the main thread. Once the loop has ended the queue is closed and posting fails.

#include "shell/gtk/gtk_shell.hpp"

namespace zarvo::shell::gtk {

bool GtkShell::post(std::function<void()> task) {
    std::lock_guard guard(mutex_);
    if (closed_) {
        return false;
    }
    tasks_.push_back(std::move(task));
    if (drain_source_ == 0) {
        drain_source_ = g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer self) -> gboolean {
                static_cast<GtkShell*>(self)->drain();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }
    return true;
}

void GtkShell::drain() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard guard(mutex_);
        batch.swap(tasks_);
        drain_source_ = 0;
    }
    for (auto& task : batch) {
        shielded("main-thread task", task);
    }
}

void GtkShell::close_queue() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard guard(mutex_);
        closed_ = true;
        dropped.swap(tasks_);
        if (drain_source_ != 0) {
            g_source_remove(drain_source_);
            drain_source_ = 0;
        }
    }
    dropped.clear(); // waiting callers learn that the loop has ended
}

} // namespace zarvo::shell::gtk
