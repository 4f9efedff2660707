#pragma once

// What the URL-scheme handler serves from while the game window is open, and the slot that holds
// it. `open_game_window` publishes a new GameContext in the slot; the game window's close clears
// it (app/, through the window's event callback); every scheme request clones it once and keeps
// its own reference until it has answered, so a request that started before the window closed
// still finishes with the store it began with.
//
// Locks: `GameContextSlot::mutex` guards `context`; it is held only to clone or swap the
// reference, never across a pack read or a network request, and never together with another
// lock. Every member function is safe from any thread.

#include "hd/hd_state.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace zarvo {

class Store;

namespace net {
class HttpClient;
}

struct GameContext {
    std::shared_ptr<Store> store;          // the store open when the window opened
    std::shared_ptr<HdState> hd;           // the application's; the handler writes current_map
    std::shared_ptr<net::HttpClient> http; // the application's shared client
};

class GameContextSlot {
public:
    std::shared_ptr<GameContext> copy() const {
        std::lock_guard lock(mutex_);
        return context_;
    }

    // Puts `next` in (empty to clear) and hands back what was there, so that the caller lets go
    // of it outside the lock.
    std::shared_ptr<GameContext> replace(std::shared_ptr<GameContext> next) {
        std::lock_guard lock(mutex_);
        return std::exchange(context_, std::move(next));
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<GameContext> context_; // guarded by mutex_
};

} // namespace zarvo
