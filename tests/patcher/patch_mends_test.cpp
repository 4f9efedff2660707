// The patch run against what a real install folder and host can hold: more packs than the
// open-files limit, FIFOs where files belong, and the like.

#include "patch_fixture.hpp"

#include "support/process_limits.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

namespace zarvo::testing {
namespace {

class PatchMendsTest : public PatchFixture {};

// The usual soft limit of open files is 1,024; a repair opens a store of its own while the first
// is still open, and neither may need one descriptor per pack.
TEST_F(PatchMendsTest, RepairOfMorePacksThanTheOpenFilesLimitSucceeds) {
    ContentBuilder builder;
    for (int number = 0; number < 1100; ++number) {
        auto name = "m" + std::to_string(1000 + number);
        builder.add_file("data/" + name + ".txt", "content of " + name, name);
    }
    install_release(publish(builder), root);
    auto limit = ScopedOpenFileLimit::at(1024);
    auto repaired = run(Repair::Yes);
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_EQ(repaired->repaired, 0u);
}

// A FIFO at a pack path is no pack file: the run fetches the pack instead of blocking on
// opening it to take its digest.
TEST_F(PatchMendsTest, FifoAtAPackPathIsReplacedWithoutBlocking) {
    auto release = publish(standard_builder());
    ASSERT_TRUE(run());
    FifoGuard fifo(pack_path(root, "beta"));
    std::expected<PatchOutcome, std::string> outcome;
    EXPECT_TRUE(fifo.returns_within(std::chrono::seconds(10), [&] { outcome = run(); }));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(installed_digest("beta"), pack_of(release, "beta").sha256);
}

// A FIFO named manifest.json in the content folder beside the program is no seed manifest.
TEST_F(PatchMendsTest, FifoAtTheSeedManifestIsPassedOverWithoutBlocking) {
    auto release = publish(standard_builder());
    auto seed = folder.path() / "seed";
    write_seed_folder(release, seed);
    FifoGuard fifo(seed / "manifest.json");
    environment_.set("ZO_CONTENT_DIR", seed.string());
    std::expected<PatchOutcome, std::string> outcome;
    EXPECT_TRUE(fifo.returns_within(std::chrono::seconds(10), [&] { outcome = run(); }));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(app.distinct_patch_phases(), (std::vector<std::string>{"query", "download"}));
}

// Pack sizes near 2^64 in a signed manifest: a wrapped total would pass the room check.
TEST_F(PatchMendsTest, DownloadTotalBeyondAnyDiskFailsTheRoomCheck) {
    auto builder = standard_builder();
    builder.set_listed_pack_size("alpha", std::numeric_limits<std::uint64_t>::max() - 1000);
    builder.set_listed_pack_size("beta", 5000);
    publish(builder);
    auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("disk: full (needs 18446744073710 MB, "))
        << outcome.error();
    EXPECT_TRUE(requests_of("packs/alpha.zop").empty());
}

class RepairAnswerTest : public PatchFixture {
protected:
    // One pack: a small file that the test damages, then 64 MiB of other files.
    void SetUp() override {
        PatchFixture::SetUp();
        ContentBuilder builder;
        builder.add_file("ui/a.txt", "the file that gets damaged", "big");
        builder.add_generated_file("ui/z.bin", bulk, 5, "big");
        release = publish(builder);
        ASSERT_TRUE(run());
        for (auto const& entry : release.entries) {
            if (entry.path == "ui/a.txt") {
                damaged_offset = entry.offset;
            }
        }
        std::fstream file(pack_path(root, "big"), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(damaged_offset));
        file.write("?", 1);
    }

    static constexpr std::uint64_t bulk = 64u << 20;
    // Far below the pack, far above what the kernel's socket buffers take in before a reader.
    static constexpr std::uint64_t little = 16u << 20;
    Release release;
    std::uint64_t damaged_offset = 0;
};

// A host that answers a ranged request with the whole pack: the status says so before any of it
// is read.
TEST_F(RepairAnswerTest, WholePackAnswerIsRefusedBeforeItsBodyIsRead) {
    host->set_fault("packs/big.zop", Fault{.ignore_range = true});
    host->clear_log();
    auto repaired = run(Repair::Yes);
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error(), "repair ui/a.txt: HTTP 200");
    EXPECT_LT(host->body_bytes_sent(), little);
}

// A 206 whose body runs past the range is read only up to the range's length.
TEST_F(RepairAnswerTest, PartialAnswerLongerThanTheRangeIsCutAtItsLength) {
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto pack = std::make_shared<std::string>(read_file(release.pack_file("big")));
    host->route("/desktop/packs/big.zop",
                [sent, pack](httplib::Request const&, httplib::Response& response) {
                    response.status = 206;
                    response.set_content_provider(
                        pack->size(), "application/octet-stream",
                        [sent, pack](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                            auto piece = std::min<std::size_t>(256 * 1024, pack->size() - offset);
                            if (!sink.write(pack->data() + offset, piece)) {
                                return false;
                            }
                            *sent += piece;
                            return true;
                        });
                });
    auto repaired = run(Repair::Yes);
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error(), "repair ui/a.txt: short read");
    EXPECT_LT(sent->load(), little);
}

} // namespace
} // namespace zarvo::testing
