/*
 * Serialises each load, change and save of the two state files behind one mutex, so an updater
 * cannot overwrite another's change with a map it loaded earlier.
 */
#include "store/state_updates.hpp"

namespace zarvo {

std::mutex& state_files_lock() {
    static std::mutex lock;
    return lock;
}

PackStatMap update_packstat(std::filesystem::path const& root,
                            std::function<bool(PackStatMap&)> const& change,
                            std::atomic<bool> const* unless) {
    std::lock_guard guard(state_files_lock());
    auto stats = load_packstat(root);
    if (unless != nullptr && unless->load()) {
        return stats;
    }
    // When `change` answers false the file stays untouched, yet the returned map still carries
    // whatever it altered in memory.
    if (change(stats)) {
        save_packstat(root, stats);
    }
    return stats;
}

void update_groups_json(std::filesystem::path const& root, std::vector<std::string> const& names,
                        std::atomic<bool> const* unless) {
    std::lock_guard guard(state_files_lock());
    if (unless != nullptr && unless->load()) {
        return;
    }
    write_groups_json(root, names);
}

} // namespace zarvo
