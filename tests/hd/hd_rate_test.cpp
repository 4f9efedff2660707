/*
 * Runs the download loop on the real clock with a pack of 3'000'000 bytes at 1'000'000 bytes per
 * second. The recording clock passes each pause on to the real one, so the test can check the
 * total time, the length of the single pauses and the fetched bytes.
 */
#include "hd_fixture.hpp"

namespace zarvo::test {
namespace {

// The real clock, noting every pause it is asked for.
class RecordingRealClock final : public HdClock {
public:
    TimePoint now() override { return real_hd_clock().now(); }
    void sleep_for(Duration duration) override {
        {
            // The lock covers only the note, not the sleep that follows.
            std::lock_guard lock(mutex_);
            sleeps_.push_back(duration);
        }
        real_hd_clock().sleep_for(duration);
    }
    std::vector<Duration> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Duration> sleeps_;
};

TEST_F(HdLoopTest, RateLimitHoldsOnTheRealClock) {
    manifest_.packs.clear();
    manifest_.groups = {"big"};
    add_pack("big", "big", 3'000'000);
    hd_->rate.store(1'000'000);
    RecordingRealClock clock;
    auto store = make_store();
    hd_->publish_job(HdJob{store, host_.base_url()});
    hd_->running.exchange(true);

    auto const started = std::chrono::steady_clock::now();
    hd_download_loop(HdContext{app_, *client_, hd_, &clock});
    double const seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    EXPECT_GE(seconds, 3.0);
    auto const sleeps = clock.sleeps();
    // With no pauses noted, the loop below would pass without checking anything.
    ASSERT_FALSE(sleeps.empty());
    for (auto const sleep : sleeps) {
        EXPECT_LE(sleep, std::chrono::seconds(1));
    }
    EXPECT_EQ(read_file(zop("big")), contents_["big"]);
}

} // namespace
} // namespace zarvo::test
