#pragma once

// The application state: made once at start-up, registered with the shell and alive until the
// process ends. Every command body, the check worker and the URL-scheme handler reach it through
// the launcher handle (`Launcher::state`, app/launcher.hpp).
//
// Locks: `store_mutex` guards `store`; the game context's slot (game/game_context.hpp) holds its
// own mutex. Each is held only to swap a value in or clone it out, never across a call that blocks
// and never together with any other lock (HdState's included); the store is reached only through
// `store_copy` and `replace_store`. `busy` is claimed with an exchange that returns the previous
// value, only through a BusyClaim (below). Every member function is safe from any thread.

#include "game/game_context.hpp"
#include "hd/hd_state.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zarvo {

class Store;

namespace net {
class HttpClient;
}

// Set by the self-update once an installed launcher update waits for a restart; read when the
// game window closes. Never cleared: the program restarts.
inline std::atomic<bool> update_installed{false};

struct AppState {
    AppState(std::shared_ptr<HdState> hd_state, std::shared_ptr<net::HttpClient> http_client)
        : hd(std::move(hd_state)), http(std::move(http_client)) {}
    AppState(AppState const&) = delete;
    AppState& operator=(AppState const&) = delete;

    // What the URL-scheme handler serves from while the game window is open: set by
    // open_game_window, cleared when the game window is destroyed.
    GameContextSlot game_context;

    // Never replaced after start-up.
    std::shared_ptr<HdState> const hd;
    // The one blocking HTTP client; copies of it share its connections and settings.
    std::shared_ptr<net::HttpClient> const http;

    // A check, an install-folder move or a data removal runs.
    std::atomic<bool> busy{false};

    std::shared_ptr<Store> store_copy() {
        std::lock_guard lock(store_mutex);
        return store;
    }

    // Puts `next` in (absent to drop) and hands back what was there, so that the caller lets go
    // of the old store outside the lock: the last holder closes its packs.
    std::shared_ptr<Store> replace_store(std::shared_ptr<Store> next) {
        std::lock_guard lock(store_mutex);
        return std::exchange(store, std::move(next));
    }

    std::shared_ptr<GameContext> game_context_copy() const { return game_context.copy(); }

    std::shared_ptr<GameContext> replace_game_context(std::shared_ptr<GameContext> next) {
        return game_context.replace(std::move(next));
    }

private:
    // The open store of the install folder; absent means "not ready".
    std::mutex store_mutex;
    std::shared_ptr<Store> store; // guarded by store_mutex
};

// One hold of AppState::busy, the flag of a check, an install-folder move or a data removal.
// `claim` takes the flag with an exchange when it is free; the hold gives it back when it ends,
// on every way out (a thrown one included), or earlier through `release`. A data removal keeps
// it for the rest of the run (`keep`). Move it to hand the hold to another thread.
class BusyClaim {
public:
    // The hold, or nothing when the flag was already taken.
    [[nodiscard]] static std::optional<BusyClaim> claim(AppState& state) {
        if (state.busy.exchange(true)) {
            return std::nullopt;
        }
        return BusyClaim(state);
    }

    BusyClaim(BusyClaim&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    BusyClaim& operator=(BusyClaim&&) = delete;
    BusyClaim(BusyClaim const&) = delete;
    BusyClaim& operator=(BusyClaim const&) = delete;
    ~BusyClaim() { release(); }

    // Gives the flag back now.
    void release() {
        if (AppState* state = std::exchange(state_, nullptr)) {
            state->busy.exchange(false);
        }
    }

    // Never gives the flag back: the program ends with the hold.
    void keep() { state_ = nullptr; }

private:
    explicit BusyClaim(AppState& state) : state_(&state) {}

    AppState* state_;
};

} // namespace zarvo
