// The program's own command paths on the main thread and the run time: reading and writing the
// settings record, serialising `info`, dispatching a synchronous command, and the round trip of a
// task through the run time's pool (what `news` and `set_install_dir` pay before their bodies).

#include "app/commands.hpp"
#include "app/info.hpp"
#include "app/settings.hpp"
#include "app/task_runtime.hpp"
#include "shell/shell.hpp"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

// Stands in for the shell's end of a reply: resolve and reject both count as the answer and their
// text is dropped, so a benchmark learns only that a reply came, not whether it succeeded.
class CountingSink final : public zarvo::shell::Reply::Sink {
public:
    void resolve(std::string) override { done(); }
    void reject(std::string) override { done(); }
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate lets this return at once when the answer came before the wait began, and
        // sends spurious wakeups back to sleep.
        changed_.wait(lock, [&] { return answered_; });
    }

private:
    void done() {
        // The flag changes under the mutex that wait checks it with, so the notification cannot
        // fall between that check and the sleep.
        std::lock_guard lock(mutex_);
        answered_ = true;
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool answered_ = false;
};

constexpr char const* settings_text =
    "{\n  \"install_dir\": \"/home/player/Games/Zarvo Online\",\n  \"lang\": \"tr\",\n"
    "  \"hd_rate_mb\": 8.0\n}";

void BM_ParseSettings(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(zarvo::parse_settings(settings_text));
    }
}
BENCHMARK(BM_ParseSettings);

void BM_SaveSettings(benchmark::State& state) {
    // Parsed once outside the loop, so only the save is timed.
    zarvo::Settings const settings = zarvo::parse_settings(settings_text);
    for (auto _ : state) {
        benchmark::DoNotOptimize(zarvo::save_settings(settings));
    }
}
BENCHMARK(BM_SaveSettings);

void BM_SerializeInfo(benchmark::State& state) {
    zarvo::Info const info{"/home/player/Games/Zarvo Online",
                           "b1234",
                           1234,
                           "0.2.0",
                           "tr",
                           "linux",
                           false,
                           123456789012};
    for (auto _ : state) {
        benchmark::DoNotOptimize(zarvo::serialize_info(info));
    }
}
BENCHMARK(BM_SerializeInfo);

void BM_DispatchSyncCommand(benchmark::State& state) {
    zarvo::Launcher launcher;
    launcher.state = std::make_shared<zarvo::AppState>(std::make_shared<zarvo::HdState>(), nullptr);
    launcher.runtime = std::make_shared<zarvo::TaskRuntime>();
    for (auto _ : state) {
        // Allocating the sink and the reply is part of each timed iteration; nothing waits on the
        // sink, so the figure ends when the dispatch returns.
        auto sink = std::make_shared<CountingSink>();
        zarvo::dispatch_command(launcher, {"main", "hd_pause", R"({"paused":true})"},
                                zarvo::shell::Reply(sink));
    }
}
BENCHMARK(BM_DispatchSyncCommand);

void BM_TaskRoundTrip(benchmark::State& state) {
    zarvo::TaskRuntime runtime;
    for (auto _ : state) {
        // Each iteration needs a new sink because answered_ is never set back to false: with a
        // reused one, wait would return before the task had run.
        auto sink = std::make_shared<CountingSink>();
        // Held through a shared_ptr so that the completion lambda can move from the Reply: the
        // captured pointer is const there, but the object it points to is not.
        auto reply = std::make_shared<zarvo::shell::Reply>(sink);
        runtime.spawn_blocking([]() -> std::expected<std::string, std::string> { return "null"; },
                               [reply](std::expected<std::string, std::string> result) {
                                   std::move(*reply).resolve(result.value_or("null"));
                               });
        // Waiting here keeps one task in flight at a time, so an iteration is a full round trip
        // and not just the cost of queueing.
        sink->wait();
    }
}
// The main thread sleeps while the pool works, so its CPU time would leave most of the round trip
// out; wall time counts it.
BENCHMARK(BM_TaskRoundTrip)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
