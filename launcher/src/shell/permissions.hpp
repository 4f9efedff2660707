#pragma once

// The permission table of the page's service commands ("plugin:<service>|<command>"), fixed when
// the program is built and read-only afterwards: safe from any thread. It holds exactly the
// service commands the page interface offers; the program's own commands stand outside it.

#include <span>
#include <string_view>

namespace zarvo::shell {

// Who may call: one window label (exact, no patterns) and local pages only, i.e. pages the shell
// serves from the program's own asset table.
struct Grant {
    std::string_view window_label;
    bool local_pages_only = true;
};

struct PermissionEntry {
    std::string_view command; // "plugin:event|listen"
    Grant grant;
};

enum class PageOrigin { Local, Remote };

class PermissionTable {
public:
    explicit PermissionTable(std::span<PermissionEntry const> entries) : entries_(entries) {}

    // True when the table has `command` with a grant matching the window and the page.
    bool allows(std::string_view command, std::string_view window_label, PageOrigin origin) const;
    std::span<PermissionEntry const> entries() const { return entries_; }

private:
    std::span<PermissionEntry const> entries_;
};

// Window "main", local pages: events listen/unlisten/emit/emit_to, dialog message and open (no
// save), the app's name, version and identifier, and the window's is_visible.
PermissionTable builtin_permission_table();

} // namespace zarvo::shell
