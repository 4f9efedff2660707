/*
 * Runs the background download loop against the loopback host and checks the requests it made, the
 * files it left and the events it emitted. The loop usually runs on the test's own thread, so
 * results can be read as soon as run_loop returns. To act in the middle of a run, a test replaces
 * clock_.on_sleep, which is called on the loop's thread after each simulated sleep. Replacing it
 * drops the fixture's hook, so each replacement calls check_watchdog itself. With a rate of 0 the
 * transfers do not sleep, and time passes just in back-off and idle polls.
 */
#include "hd_fixture.hpp"

#include "store/part_origin.hpp"
#include "store/state_updates.hpp"

#include <gmock/gmock.h>

#include <thread>

namespace zarvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives the path as the host records it, with the "/desktop" prefix that the fixture passes to
// host_.
std::string pack_url(std::string const& name) {
    return "/desktop/packs/" + name + ".zop";
}

double seconds_of(HdClock::Duration duration) {
    return std::chrono::duration<double>(duration).count();
}

TEST_F(HdLoopTest, EverythingPresentEmitsOneFinishedEventAndEnds) {
    auto store = make_store();
    // This marks base too, but base has no group and stays out of the counts: 150'000 + 90'000 +
    // 120'000 gives the total of 360'000.
    for (std::uint32_t pack = 0; pack < store->index.pack_names.size(); ++pack) {
        mark_pack_present(*store, pack);
    }
    run_loop(store);
    auto const events = hd_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.dump(),
              R"({"done":360000,"total":360000,"speed":0.0,"groups":2,"complete":2,"group":"",)"
              R"("paused":false,"finished":true,"error":""})");
    EXPECT_FALSE(hd_->running.load());
    EXPECT_EQ(host_.request_count(), 0u);
}

TEST_F(HdLoopTest, AnExceptionEndsTheThreadAndLetsTheNextCheckStartItAgain) {
    // The loop asks for the free space before it sends a request, so this throw leaves the request
    // count at 0.
    free_space_ = []() -> std::optional<std::uint64_t> {
        throw std::runtime_error("volume query failed");
    };
    hd_->publish_job(HdJob{make_store(), host_.base_url()});
    // run_loop is no use here: it calls hd_download_loop, which lets exceptions through, while
    // hd_thread catches and logs them and clears running.
    hd_->running.exchange(true);
    ::testing::internal::CaptureStderr();
    hd_thread(context()); // returns instead of ending the program
    auto const log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("hd: stopped: volume query failed"));
    EXPECT_FALSE(hd_->running.load());
    EXPECT_EQ(host_.request_count(), 0u);
}

TEST_F(HdLoopTest, FetchesEveryGroupedPackInGroupOrderAndRecordsTheGroups) {
    auto store = make_store();
    ::testing::internal::CaptureStderr();
    run_loop(store);
    std::string const log = ::testing::internal::GetCapturedStderr();

    // Groups go in manifest order, hd_a before hd_b. base is never requested because it belongs to
    // no group.
    EXPECT_THAT(pack_requests(), ElementsAre(pack_url("a1"), pack_url("a2"), pack_url("b1")));
    for (std::string const name : {"a1", "a2", "b1"}) {
        EXPECT_EQ(read_file(zop(name)), contents_[name]) << name;
        EXPECT_FALSE(std::filesystem::exists(part(name))) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(zop("base")));
    EXPECT_EQ(log, "hd: group hd_a complete\nhd: group hd_b complete\n");
    EXPECT_EQ(read_file(root() / "state" / "groups.json"), R"(["hd_a","hd_b"])");

    auto const stats = load_packstat(root());
    EXPECT_EQ(stats.size(), 3u);
    EXPECT_EQ(stats.at("a2").size, 90'000u);
    EXPECT_EQ(stats.at("a2").mtime, file_mtime_ns(zop("a2")).value());

    // The store the game window shares sees the packs at once.
    EXPECT_TRUE(group_present(*store, 0));
    EXPECT_TRUE(group_present(*store, 1));
    EXPECT_FALSE(hd_->running.load());

    auto const events = hd_events();
    ASSERT_EQ(events.size(), 4u); // three packs stored, then nothing left
    std::vector<std::string> groups;
    for (auto const& event : events) {
        groups.push_back(event.payload["group"]);
        EXPECT_EQ(event.payload["error"], "");
        EXPECT_EQ(event.payload["total"], 360'000);
    }
    EXPECT_THAT(groups, ElementsAre("hd_a", "hd_a", "hd_b", ""));
    // After a1 alone, hd_a still lacks a2, so 150'000 bytes are done but no group is complete; the
    // second event, after a2, counts the first group.
    EXPECT_EQ(events[0].payload["done"], 150'000);
    EXPECT_EQ(events[0].payload["complete"], 0);
    EXPECT_EQ(events[1].payload["complete"], 1);
    EXPECT_EQ(events[3].payload["finished"], true);
}

TEST_F(HdLoopTest, CurrentMapsGroupsComeFirst) {
    // The manifest maps m_b to hd_b, which moves b1 ahead of the two hd_a packs.
    hd_->set_current_map("m_b");
    run_loop(make_store());
    EXPECT_THAT(pack_requests(), ElementsAre(pack_url("b1"), pack_url("a1"), pack_url("a2")));
}

TEST_F(HdLoopTest, StartedDownloadComesBeforeTheMapAndResumesWithARange) {
    hd_->set_current_map("m_b");
    // A part file outranks the current map, so a2 goes before b1. Its 40'000 bytes are offsets 0
    // to 39'999, and the range therefore starts at 40000.
    write_file(part("a2"), contents_["a2"].substr(0, 40'000));
    run_loop(make_store());
    auto const requests = host_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, pack_url("a2"));
    EXPECT_EQ(requests[0].range, "bytes=40000-");
    EXPECT_EQ(requests[1].path, pack_url("b1"));
    EXPECT_EQ(requests[1].range, "");
    EXPECT_EQ(read_file(zop("a2")), contents_["a2"]);
}

TEST_F(HdLoopTest, WholeAnswerToARangedRequestRewritesFromTheStart) {
    write_file(part("a1"), contents_["a1"].substr(0, 10'000));
    // The host sends all 150'000 bytes although 10000 onward was asked for. Appending them to the
    // part would give 160'000 bytes and a wrong digest, so the loop has to start the file over.
    host_.set_fault("packs/a1.zop", testing::Fault{.ignore_range = true});
    run_loop(make_store());
    EXPECT_EQ(host_.requests().front().range, "bytes=10000-");
    EXPECT_EQ(read_file(zop("a1")), contents_["a1"]);
}

TEST_F(HdLoopTest, CompletePartFileIsDigestedWithoutARequestAfterTheSpaceCheck) {
    write_file(part("a1"), contents_["a1"]);
    int calls = 0;
    // The first answer is one byte short of the 256 MiB margin that a complete file still needs.
    free_space_ = [&]() -> std::optional<std::uint64_t> {
        // A complete part has nothing left to fetch, so the need is the bare margin. The first
        // answer misses it by one byte and makes the loop wait; the later ones, 1 TiB, let it go
        // on.
        return ++calls == 1 ? hd_space_margin - 1 : std::uint64_t{1} << 40;
    };
    ::testing::internal::CaptureStderr();
    run_loop(make_store());
    std::string const log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("hd: disk: full (background download of a1 waits for space)\n"));
    // a1 is missing from the requests: its bytes were already there and just had to be digested
    // and moved into place.
    EXPECT_THAT(pack_requests(), ElementsAre(pack_url("a2"), pack_url("b1")));
    EXPECT_EQ(read_file(zop("a1")), contents_["a1"]);
    auto const events = hd_events();
    EXPECT_EQ(events[0].payload["error"], "disk: full (background download of a1 waits for space)");
    EXPECT_EQ(events[0].payload["group"], "hd_a");
}

TEST_F(HdLoopTest, SpaceCheckCountsOnlyWhatIsStillMissing) {
    write_file(part("a1"), contents_["a1"].substr(0, 100'000));
    // Exactly the rest of a1 plus the margin: enough.
    free_space_ = [] {
        return std::optional<std::uint64_t>{50'000 + hd_space_margin + 90'000 + 120'000};
    };
    run_loop(make_store());
    EXPECT_EQ(read_file(zop("a1")), contents_["a1"]);
    EXPECT_TRUE(hd_events().front().payload["error"] == "");
}

TEST_F(HdLoopTest, PartLongerThanThePackIsDroppedAndFetchedAgain) {
    // At 150'005 bytes the part cannot be the start of a 150'000-byte pack, so there is no offset
    // to resume from and the request carries no range.
    write_file(part("a1"), contents_["a1"] + "extra");
    run_loop(make_store());
    EXPECT_EQ(host_.requests().front().range, "");
    EXPECT_EQ(read_file(zop("a1")), contents_["a1"]);
}

TEST_F(HdLoopTest, PackOnDiskButNotPresentIsFetchedAgainInFull) {
    // Presence comes from the store's records, not from a file of the right name, and make_store
    // builds its index with no entries. The file is therefore replaced and not trusted.
    write_file(zop("a1"), "stale bytes the store did not accept");
    run_loop(make_store());
    EXPECT_EQ(host_.request_count("packs/a1.zop"), 1u);
    EXPECT_EQ(host_.requests().front().range, "");
    EXPECT_EQ(read_file(zop("a1")), contents_["a1"]);
}

TEST_F(HdLoopTest, FailuresBackOffFiveTenTwentyAndACompletedPackResetsIt) {
    // Three failures in a row walk the back-off through 5, 10 and 20 seconds. The 404 on b1 comes
    // after a1 has succeeded, so it starts again at 5; it is retried just like a 503.
    host_.set_fault("packs/a1.zop", testing::Fault{.status = 503, .times = 3});
    host_.set_fault("packs/b1.zop", testing::Fault{.status = 404, .times = 1});
    ::testing::internal::CaptureStderr();
    run_loop(make_store());
    std::string const log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "hd: pack a1: HTTP 503\nhd: pack a1: HTTP 503\nhd: pack a1: HTTP 503\n"
                   "hd: group hd_a complete\nhd: pack b1: HTTP 404\nhd: group hd_b complete\n");

    // The clock moves only while the loop sleeps (rate 0): the gap after each failure event is
    // its back-off, in 300 ms steps.
    std::vector<double> waits;
    auto const events = hd_events();
    // The last event has no successor to measure against, hence index + 1.
    for (std::size_t index = 0; index + 1 < events.size(); ++index) {
        if (events[index].payload["error"] != "") {
            waits.push_back(events[index + 1].at - events[index].at);
        }
    }
    ASSERT_EQ(waits.size(), 4u);
    // A wait ends on the first 300 ms step at or past its length: 5 s takes 17 steps (5.1 s), 10 s
    // takes 34 (10.2 s) and 20 s takes 67 (20.1 s).
    EXPECT_NEAR(waits[0], 5.1, 1e-9);
    EXPECT_NEAR(waits[1], 10.2, 1e-9);
    EXPECT_NEAR(waits[2], 20.1, 1e-9);
    EXPECT_NEAR(waits[3], 5.1, 1e-9);
    for (auto const sleep : clock_.sleeps()) {
        EXPECT_EQ(sleep, std::chrono::milliseconds(300));
    }
}

TEST_F(HdLoopTest, HashMismatchDeletesThePartAndRetries) {
    host_.set_fault("packs/a1.zop", testing::Fault{.wrong_bytes = true, .times = 1});
    // Starts as true so that the test also fails if the loop never sleeps. The hook overwrites it
    // on each back-off step after the one bad transfer.
    bool part_seen_after_failure = true;
    clock_.on_sleep = [&](HdClock::Duration) {
        check_watchdog();
        part_seen_after_failure = std::filesystem::exists(part("a1"));
    };
    ::testing::internal::CaptureStderr();
    run_loop(make_store());
    std::string const log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("hd: pack a1: hash mismatch (deleted, will retry)\n"));
    EXPECT_FALSE(part_seen_after_failure);
    EXPECT_EQ(host_.request_count("packs/a1.zop"), 2u);
    EXPECT_EQ(host_.requests()[1].range, ""); // nothing left to resume
    EXPECT_EQ(read_file(zop("a1")), contents_["a1"]);
}

TEST_F(HdLoopTest, BrokenConnectionKeepsThePartAndTheNextAttemptResumes) {
    // The connection ends after 70'000 bytes. Unlike after a hash mismatch, those bytes are kept,
    // and the second request asks for the rest from offset 70000.
    host_.set_fault("packs/a1.zop", testing::Fault{.cut_after = 70'000, .times = 1});
    ::testing::internal::CaptureStderr();
    run_loop(make_store());
    std::string const log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("hd: pack a1: "));
    auto const requests = host_.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, pack_url("a1"));
    EXPECT_EQ(requests[1].range, "bytes=70000-");
    EXPECT_EQ(read_file(zop("a1")), contents_["a1"]);
}

TEST_F(HdLoopTest, ConnectionRefusedIsReportedWithThePackName) {
    testing::ClosedPort closed;
    auto store = make_store();
    // The first job points at a port that refuses; during the back-off a check publishes the
    // right base, as a later online check would.
    hd_->publish_job(HdJob{store, closed.origin()});
    hd_->running.exchange(true);
    clock_.on_sleep = [&](HdClock::Duration) {
        check_watchdog();
        // Runs on every sleep, which does no harm as the job stays the same. The loop has to read
        // the job again after the back-off, or it would keep trying the closed port.
        hd_->publish_job(HdJob{store, host_.base_url()});
    };
    ::testing::internal::CaptureStderr();
    hd_download_loop(context());
    std::string const log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("hd: pack a1: "));
    // rfind with position 0 is a prefix test; the rest of the text comes from the failed
    // connection and is left open.
    EXPECT_EQ(hd_events().front().payload["error"].get<std::string>().rfind("pack a1: ", 0), 0u);
    EXPECT_EQ(read_file(zop("b1")), contents_["b1"]);
}

TEST_F(HdLoopTest, PauseDuringATransferKeepsThePartAndResumesTheSamePack) {
    hd_->rate.store(100'000); // the limiter sleeps, which is where the test pauses
    int idle_polls = 0;
    clock_.on_sleep = [&](HdClock::Duration duration) {
        check_watchdog();
        // A 300 ms sleep while paused is taken as an idle poll, and the fourth one resumes. The
        // other branch pauses on the first limiter sleep and, once idle_polls has moved, never
        // again; otherwise the resumed transfer would be paused anew.
        if (duration == std::chrono::milliseconds(300) && hd_->paused.load()) {
            if (++idle_polls == 4) {
                hd_->paused.exchange(false);
            }
        } else if (idle_polls == 0 && !hd_->paused.load()) {
            hd_->paused.exchange(true);
        }
    };
    hd_->set_current_map("m_b");
    run_loop(make_store());

    auto const requests = host_.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, pack_url("b1"));
    EXPECT_EQ(requests[1].path, pack_url("b1"));
    EXPECT_NE(requests[1].range, "");
    EXPECT_EQ(idle_polls, 4);
    EXPECT_EQ(read_file(zop("b1")), contents_["b1"]);

    // The first event is the one sent when the transfer stops, so it shows speed 0 and the paused
    // flag.
    auto const stopped = hd_events().front().payload;
    EXPECT_EQ(stopped["speed"], 0.0);
    EXPECT_EQ(stopped["group"], "hd_b");
    EXPECT_EQ(stopped["paused"], true);
    EXPECT_GT(stopped["done"].get<std::uint64_t>(), 0u);
    // No other pack is stored yet, so done equals the bytes in b1's part file and must match the
    // offset where the second request resumes.
    EXPECT_EQ(requests[1].range,
              "bytes=" + std::to_string(stopped["done"].get<std::uint64_t>()) + "-");
}

TEST_F(HdLoopTest, CheckDuringATransferStopsTheFileAndTheLoopIdlesUntilItEnds) {
    hd_->rate.store(100'000);
    int idle_polls = 0;
    clock_.on_sleep = [&](HdClock::Duration duration) {
        check_watchdog();
        // Works like the pause hook, with checking as the flag: the first limiter sleep sets it
        // and the second idle poll clears it.
        if (hd_->checking.load() && duration == std::chrono::milliseconds(300)) {
            if (++idle_polls == 2) {
                hd_->checking.exchange(false);
            }
        } else if (idle_polls == 0 && !hd_->checking.load()) {
            hd_->checking.exchange(true);
        }
    };
    run_loop(make_store());
    auto const requests = host_.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, pack_url("a1"));
    EXPECT_EQ(requests[1].path, pack_url("a1"));
    EXPECT_NE(requests[1].range, "");
    auto const stopped = hd_events().front().payload;
    EXPECT_EQ(stopped["speed"], 0.0);
    // A check stops the transfer as a pause does, but must not be shown to the player as one.
    EXPECT_EQ(stopped["paused"], false);
    EXPECT_EQ(idle_polls, 2);
    EXPECT_EQ(read_file(zop("a1")), contents_["a1"]);
}

TEST_F(HdLoopTest, APackDoneAfterTheStateFolderWasRemovedWritesNoStateFile) {
    // The test holds the state-file lock, so the loop stops right before it would record the
    // pack it has just put in place; meanwhile a data removal idles the loop and removes state/.
    std::unique_lock held(state_files_lock());
    bool recreated = false;
    clock_.on_sleep = [&](HdClock::Duration) {
        check_watchdog();
        if (hd_->checking.load()) {
            // The loop has reached its idle poll, so any state write for a1 would have happened by
            // now. The throw is how the test gets out of the loop, which would otherwise idle for
            // as long as checking is set.
            recreated = std::filesystem::exists(root() / "state");
            throw std::runtime_error("idle after the removal");
        }
    };
    std::thread loop([&] {
        // An exception leaving a std::thread's function ends the program, so the hook's throw has
        // to be caught on this thread.
        try {
            run_loop(make_store());
        } catch (std::runtime_error const&) {
        }
    });
    // Real time is used here because the manual clock stands still while the loop waits for the
    // lock.
    auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(zop("a1")) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // This must not be an ASSERT: returning early would destroy the thread while it is still
    // joinable, which ends the program.
    EXPECT_TRUE(std::filesystem::exists(zop("a1")));
    // The order matters. checking is set and state/ removed while the lock is held, so the loop
    // finds both done once it may record a1. The unlock must come before the join, or both threads
    // would wait for each other.
    hd_->checking.exchange(true);
    std::filesystem::remove_all(root() / "state");
    held.unlock();
    loop.join();
    EXPECT_FALSE(recreated);
    EXPECT_FALSE(std::filesystem::exists(root() / "state"));
}

TEST_F(HdLoopTest, RateChangeTakesEffectFromTheNextPiece) {
    hd_->rate.store(10'000);
    std::size_t sleeps_before_change = 0;
    clock_.on_sleep = [&](HdClock::Duration) {
        check_watchdog();
        if (hd_->rate.load() != 0) {
            hd_->rate.store(0); // the player lifts the limit during the first pack
            // The clock records a sleep before it calls the hook, so this count already includes
            // the current one. Both counts being 1 shows that no piece after the change was
            // slowed.
            sleeps_before_change = clock_.sleeps().size();
        }
    };
    run_loop(make_store());
    EXPECT_EQ(sleeps_before_change, 1u);
    EXPECT_EQ(clock_.sleeps().size(), 1u);
    EXPECT_EQ(read_file(zop("b1")), contents_["b1"]);
}

TEST_F(HdLoopTest, CheckEndsABackOffWaitWithinOnePoll) {
    host_.set_fault("packs/a1.zop", testing::Fault{.status = 500, .times = 1});
    int polls_while_checking = 0;
    clock_.on_sleep = [&](HdClock::Duration) {
        check_watchdog();
        if (hd_->checking.load()) {
            if (++polls_while_checking == 3) {
                hd_->checking.exchange(false);
            }
        } else if (polls_while_checking == 0) {
            hd_->checking.exchange(true); // a check starts during the first back-off step
        }
    };
    run_loop(make_store());
    auto const events = hd_events();
    ASSERT_GE(events.size(), 2u);
    // One back-off step, then three idle polls: far less than the 5 s back-off.
    EXPECT_NEAR(events[1].at - events[0].at, 1.2, 1e-9);
    EXPECT_EQ(read_file(zop("a1")), contents_["a1"]);
}

TEST_F(HdLoopTest, NewerJobPublishedDuringTheLastFileIsTakenUp) {
    auto const mark_all_but = [](Store& store, std::string const& missing) {
        for (std::uint32_t pack = 0; pack < store.index.pack_names.size(); ++pack) {
            if (store.index.pack_names[pack] != missing) {
                mark_pack_present(store, pack);
            }
        }
    };
    auto first = make_store();
    // With just b1 missing, the loop would be finished with this store after a single file, so the
    // newer job is found only if it looks again before ending.
    mark_all_but(*first, "b1");
    // A newer build adds a pack to hd_b; its check publishes a new store, which holds b1
    // already, while b1 arrives for the old one.
    add_pack("b2", "hd_b", 30'000);
    // The limit makes the limiter sleep while b1 arrives, which gives the hook its moment to
    // publish.
    hd_->rate.store(1'000'000);
    std::shared_ptr<Store> second;
    clock_.on_sleep = [&](HdClock::Duration) {
        check_watchdog();
        if (!second) {
            second = make_store();
            // b1 counts as present in the new store although it is still arriving, so it is
            // requested once in all and b2 is what remains.
            mark_all_but(*second, "b2");
            hd_->publish_job(HdJob{second, host_.base_url()});
        }
    };
    run_loop(first);
    EXPECT_THAT(pack_requests(), ElementsAre(pack_url("b1"), pack_url("b2")));
    EXPECT_EQ(read_file(zop("b1")), contents_["b1"]);
    EXPECT_EQ(read_file(zop("b2")), contents_["b2"]);
    EXPECT_FALSE(hd_->running.load());
    EXPECT_EQ(hd_events().back().payload["finished"], true);
    // The total now follows the newer manifest: 360'000 plus the 30'000 of b2.
    EXPECT_EQ(hd_events().back().payload["total"], 390'000);
}

TEST_F(HdLoopTest, RateLimitPacesTheTransferInStepsOfAtMostOneSecond) {
    // Drops the packs that SetUp added, leaving one file large enough to pace over several
    // seconds.
    manifest_.packs.clear();
    manifest_.groups = {"big"};
    add_pack("big", "big", 3'000'000);
    hd_->rate.store(1'000'000);
    run_loop(make_store());

    double total = 0;
    for (auto const sleep : clock_.sleeps()) {
        EXPECT_LE(seconds_of(sleep), 1.0);
        total += seconds_of(sleep);
    }
    // 3'000'000 bytes at 1'000'000 a second must cost 3 s of sleep, since the transfer itself
    // takes no time on the manual clock.
    EXPECT_NEAR(total, 3.0, 1e-6);
    auto const events = hd_events();
    // Progress at most every 500 ms, each with the average speed of the transfer so far.
    ASSERT_GE(events.size(), 5u);
    // The last two events, pack stored and nothing left, are not paced progress reports and are
    // left out. The 1e-9 below absorbs rounding in the summed times.
    for (std::size_t index = 0; index + 2 < events.size(); ++index) {
        EXPECT_GE(events[index].payload["speed"].get<double>(), 900'000.0);
        EXPECT_LE(events[index].payload["speed"].get<double>(), 1'100'000.0);
        if (index > 0) {
            EXPECT_GE(events[index].at - events[index - 1].at, 0.5 - 1e-9);
        }
    }
    EXPECT_EQ(read_file(zop("big")), contents_["big"]);
}

TEST_F(HdLoopTest, NotWritablePacksFolderGivesTheDiskText) {
    // The store comes first because make_store creates the packs folder, which is then swapped for
    // a plain file. Opening a part beneath it fails with error 20 until the hook puts a folder
    // back during the back-off.
    auto store = make_store();
    std::filesystem::remove_all(root() / "packs");
    write_file(root() / "packs", "a file where the folder belongs");
    clock_.on_sleep = [&](HdClock::Duration) {
        check_watchdog();
        if (std::filesystem::is_regular_file(root() / "packs")) {
            std::filesystem::remove(root() / "packs");
            std::filesystem::create_directories(root() / "packs");
        }
    };
    ::testing::internal::CaptureStderr();
    run_loop(store);
    std::string const log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("hd: Not a directory (os error 20)\n"));
    EXPECT_EQ(read_file(zop("a1")), contents_["a1"]);
}

TEST(HdProgressTest, NoGroupedPacksGiveZeroTotalsAndFinished) {
    Top manifest;
    manifest.packs["base"] = PackInfo{10, std::string(64, '0'), ""};
    testing::TempFolder root;
    auto store = open_store(root.path(), build_file_index_from_entries(manifest, {}).value());
    ManualClock clock;
    TimedApp app(clock);
    auto hd = std::make_shared<HdState>(0);
    // finished depends on the groups alone: with 0 of 0 complete it is true, even while paused and
    // with an error text. The 7 bytes done are passed through although the total is 0.
    hd->paused.exchange(true);
    HdContext const context{app, net::HttpClient::create().value(), hd, &clock};
    emit_hd_progress(context, *store, 7, 2.5, "g", "boom");
    ASSERT_EQ(app.events().size(), 1u);
    EXPECT_EQ(app.events()[0].payload.dump(),
              R"({"done":7,"total":0,"speed":2.5,"groups":0,"complete":0,"group":"g",)"
              R"("paused":true,"finished":true,"error":"boom"})");
}

TEST_F(HdLoopTest, EmptyGroupedPackIsInstalledWithoutBackingOff) {
    // A part of 0 bytes is already whole, so the pack has to be installed and recorded like any
    // other instead of counting as a failed transfer.
    add_pack("a0", "hd_a", 0);
    run_loop(make_store());
    ASSERT_TRUE(std::filesystem::exists(zop("a0")));
    EXPECT_EQ(std::filesystem::file_size(zop("a0")), 0u);
    EXPECT_FALSE(std::filesystem::exists(part("a0")));
    for (auto const& event : hd_events()) {
        EXPECT_EQ(event.payload["error"], "") << event.payload.dump();
    }
    EXPECT_TRUE(load_packstat(root()).contains("a0"));
}

TEST_F(HdLoopTest, PartialDownloadBegunForAnotherVersionIsNotResumed) {
    write_file(part("a2"), contents_["a2"].substr(0, 40'000));
    // The recorded origin differs from a2's digest, so the 40'000 bytes are not reused even though
    // they would fit. The earlier resume test records no origin, and there the part is continued.
    record_part_origin(root(), "a2", std::string(64, 'f'));
    run_loop(make_store());
    // Guards the range check in the loop, which would pass unnoticed if a2 were never requested.
    bool seen = false;
    for (auto const& request : host_.requests()) {
        if (request.path == pack_url("a2")) {
            EXPECT_EQ(request.range, "");
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(read_file(zop("a2")), contents_["a2"]);
    EXPECT_FALSE(std::filesystem::exists(part_origin_path(root(), "a2")));
}

} // namespace
} // namespace zarvo::test
