#include "shell/permissions.hpp"

#include <array>

namespace zarvo::shell {

namespace {

constexpr Grant main_local{"main", true};

// Exactly the service commands that the page interface and the bridge answer. Services the shell
// does not offer (menus, tray, images, resources, the updater) have no keys, and the dialog's
// save is left out on purpose.
constexpr std::array builtin_entries{
    PermissionEntry{"plugin:event|listen", main_local},
    PermissionEntry{"plugin:event|unlisten", main_local},
    PermissionEntry{"plugin:event|emit", main_local},
    PermissionEntry{"plugin:event|emit_to", main_local},
    PermissionEntry{"plugin:dialog|message", main_local},
    PermissionEntry{"plugin:dialog|open", main_local},
    PermissionEntry{"plugin:app|name", main_local},
    PermissionEntry{"plugin:app|version", main_local},
    PermissionEntry{"plugin:app|identifier", main_local},
    PermissionEntry{"plugin:window|is_visible", main_local},
};

} // namespace

bool PermissionTable::allows(std::string_view command, std::string_view window_label,
                             PageOrigin origin) const {
    for (auto const& entry : entries_) {
        if (entry.command != command) {
            continue;
        }
        bool const window_matches = entry.grant.window_label == window_label;
        bool const origin_matches = !entry.grant.local_pages_only || origin == PageOrigin::Local;
        if (window_matches && origin_matches) {
            return true;
        }
    }
    return false;
}

PermissionTable builtin_permission_table() {
    return PermissionTable(builtin_entries);
}

} // namespace zarvo::shell
