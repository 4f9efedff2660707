#include "app/check.hpp"

#include "app/install_lock.hpp"
#include "app/settings.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "hd/hd_download.hpp"
#include "patcher/progress.hpp"
#include "shell/shell.hpp"
#include "store/store.hpp"

#include <zarvo/build_settings.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <expected>
#include <system_error>
#include <thread>
#include <utility>

namespace zarvo {

std::string content_base() {
    if (auto base = env_text("ZO_PATCH_BASE")) {
        return std::move(*base);
    }
    return std::string(build_settings::content_base);
}

bool check(Launcher const& launcher, Repair repair) {
    if (repair == Repair::No && env_switch("ZO_TEST") && env_switch("ZO_REPAIR")) {
        repair = Repair::Yes;
    }
    AppState& state = *launcher.state;
    auto claim = BusyClaim::claim(state);
    if (!claim) {
        return false;
    }
    // A second launcher on the same folder (none was handed over without a session bus) may be
    // patching it: then this one answers as for any other running task.
    auto lock = InstallLock::take(resolve_install_dir(launcher.shell()), CreateFolder::Yes);
    if (!lock) {
        return false; // the claim gives the flag back
    }
    // The old store goes outside the lock; its packs close when no game context or background
    // download still shares it.
    state.replace_store(nullptr);
    state.hd->checking.exchange(true);
    try {
        std::thread(run_check_thread, launcher, repair, std::move(*lock), std::move(*claim))
            .detach();
    } catch (std::system_error const&) {
        log_line("failed to spawn thread");
        std::abort();
    }
    return true;
}

void run_check_thread(Launcher const& launcher, Repair repair, InstallLock lock, BusyClaim claim) {
    AppState& state = *launcher.state;
    shell::App& app = launcher.shell();
    std::filesystem::path const root = resolve_install_dir(app);
    std::string const base = content_base();
    PatchContext const context{launcher.app_handle(), root, base, *state.http};

    auto const started = std::chrono::steady_clock::now();
    // An exception must not escape a detached thread (the program would end mid-check with the
    // busy flag set): whatever throws becomes the check's error, as a failure text would.
    auto outcome = [&]() -> std::expected<PatchOutcome, Failure> {
        try {
            return run_patch(context, repair);
        } catch (std::exception const& error) {
            return std::unexpected(Failure::other(std::string("check failed: ") + error.what()));
        }
    }();

    PatchProgress final_event;
    if (!outcome) {
        // The failure becomes the page's text here, once.
        log_line("patch: error " + outcome.error().text());
        final_event.phase = "error";
        final_event.msg = std::move(outcome.error()).text();
    } else {
        auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        RunSummary const summary{
            .downloaded = outcome->downloaded,
            .repaired = outcome->repaired,
            .offline = outcome->offline,
            .ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)),
            .files = outcome->index.entries.size(),
        };
        std::string const summary_text = serialize_run_summary(summary);
        log_line("patch: ready build " + outcome->manifest.build + " seq " +
                 std::to_string(outcome->manifest.seq) + " " + summary_text);
        final_event.phase = "ready";
        final_event.build = outcome->manifest.build;
        final_event.seq = outcome->manifest.seq;
        final_event.msg = summary_text;

        // The run has just looked at every pack on this thread: its findings stand when it can
        // vouch for them, else the store checks the packs itself.
        std::shared_ptr<Store> store =
            outcome->verified_present
                ? open_store_with_presence(root, std::move(outcome->index),
                                           std::move(*outcome->verified_present))
                : open_store(root, std::move(outcome->index));
        state.replace_store(store);
        state.hd->checking.exchange(false);
        if (!outcome->offline) {
            state.hd->publish_job(HdJob{store, base});
            // Only the thread that switches `running` on starts the background download; a
            // running one takes the new job up at its next cycle.
            if (!state.hd->running.exchange(true)) {
                spawn_hd_thread(HdContext{launcher.app_handle(), *state.http, state.hd});
            }
        }
    }

    lock.release();
    claim.release();
    state.hd->checking.exchange(false);
    emit_patch_progress(launcher.app_handle(), final_event);
}

} // namespace zarvo
