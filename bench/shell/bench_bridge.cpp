// The shell's costs on the program's hot paths: turning one "patch" progress event into the
// page's delivery script, one command call through the bridge, and serving a page file from the
// asset table (decompression included).

#include "shell/bridge.hpp"
#include "shell/fake/fake_app.hpp"

#include <benchmark/benchmark.h>

namespace {

namespace shell = zarvo::shell;

// The payload is ready-made JSON in two adjacent literals that join into one string, so the timed
// loop spends nothing on formatting it.
constexpr char const* progress_payload =
    R"({"phase":"download","done":123456789,"total":987654321,"speed":8000000,)"
    R"("build":"2026.12.31","seq":42,"files":1234,"msg":""})";

shell::WindowBuilder main_window() {
    shell::WindowBuilder builder;
    builder.label = "main";
    builder.content = shell::AppPage{"index.html"};
    return builder;
}

// The window and its listeners are set up before the loop, so only building the deliveries is
// timed.
void emit_progress(benchmark::State& state) {
    shell::fake::FakeApp app;
    (void)app.create_window(main_window());
    for (int id = 1; id <= 5; ++id) { // the launcher page listens to five events
        app.call("main", "plugin:event|listen",
                 R"({"event":"patch","handler":)" + std::to_string(id) + "}");
    }
    for (auto _ : state) {
        auto list = app.bridge().deliveries("patch", progress_payload);
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(emit_progress);

void command_round_trip(benchmark::State& state) {
    shell::fake::FakeOptions options;
    // Answers at once with a fixed result, so the figure holds the bridge's cost and no real
    // command work.
    options.on_command = [](shell::CommandCall, shell::Reply reply) {
        std::move(reply).resolve(R"({"install_dir":"/srv/zarvo","lang":"en"})");
    };
    shell::fake::FakeApp app(options);
    (void)app.create_window(main_window());
    auto const page = shell::app_page_url("index.html");
    for (auto _ : state) {
        auto outcome = app.post_message("main", page, R"({"cmd":"info","args":{}})");
        benchmark::DoNotOptimize(outcome);
    }
}
BENCHMARK(command_round_trip);

void serve_page_file(benchmark::State& state) {
    auto const table = shell::builtin_assets();
    // Must come before the modulo below, which would divide by zero on an empty table.
    if (table.assets().empty()) {
        state.SkipWithError("the asset table is empty");
        return;
    }
    // Wraps the argument round the table: with 3 assets, arguments 3 and 4 measure assets 0 and 1
    // again.
    auto const& asset =
        table.assets()[static_cast<std::size_t>(state.range(0)) % table.assets().size()];
    state.SetLabel(std::string(asset.path));
    for (auto _ : state) {
        // The lookup is inside the loop, so each iteration pays for finding the file as well as
        // decompressing it.
        auto found = table.find(asset.path);
        auto bytes = shell::decompress(*found);
        benchmark::DoNotOptimize(bytes);
    }
    // The library expects the total over all iterations, hence the multiplication.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * asset.size));
}
// Both ends are included, which gives five runs, each labelled with its asset's path.
BENCHMARK(serve_page_file)->DenseRange(0, 4);

} // namespace

BENCHMARK_MAIN();
