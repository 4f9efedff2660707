#include "patcher/progress.hpp"

#include "support/recording_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace zarvo {
namespace {

TEST(PatchProgressJson, KeysInOrderWithoutWhiteSpace) {
    PatchProgress progress{"download", 5, 10, 2.5, "b-1", 7, 0, ""};
    EXPECT_EQ(serialize_patch_progress(progress),
              R"({"phase":"download","done":5,"total":10,"speed":2.5,"build":"b-1","seq":7,)"
              R"("files":0,"msg":""})");
}

TEST(PatchProgressJson, SpeedThatIsNotFiniteIsNull) {
    for (double speed :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()}) {
        PatchProgress progress{"verify", 1, 2, speed, "b", 3, 0, ""};
        EXPECT_EQ(serialize_patch_progress(progress),
                  R"({"phase":"verify","done":1,"total":2,"speed":null,"build":"b","seq":3,)"
                  R"("files":0,"msg":""})");
    }
}

TEST(PatchProgressJson, FiniteSpeedReadsBackAsTheSameDouble) {
    for (double speed : {0.0, 1.0 / 3.0, 123456789.123456789, 1e-300, 5e300}) {
        PatchProgress progress{"download", 0, 0, speed, "", 0, 0, ""};
        auto value = nlohmann::json::parse(serialize_patch_progress(progress));
        EXPECT_EQ(value["speed"].get<double>(), speed);
    }
}

TEST(PatchProgressJson, MessageWithQuotesAndBackslashesReadsBackUnchanged) {
    std::string message = R"({"downloaded":1} C:\path "quoted")"
                          "\n\ttab";
    PatchProgress progress{"error", 0, 0, 0, "", 0, 0, message};
    auto value = nlohmann::json::parse(serialize_patch_progress(progress));
    EXPECT_EQ(value["msg"].get<std::string>(), message);
}

TEST(PatchProgressJson, LargestIntegersAreExact) {
    auto max = std::numeric_limits<std::uint64_t>::max();
    PatchProgress progress{"repair", max, max, 0, "", max, max, ""};
    EXPECT_EQ(serialize_patch_progress(progress),
              R"({"phase":"repair","done":18446744073709551615,"total":18446744073709551615,)"
              R"("speed":0.0,"build":"","seq":18446744073709551615,)"
              R"("files":18446744073709551615,"msg":""})");
}

TEST(PatchProgressJson, InvalidUtf8InAnErrorTextIsReplacedNotDropped) {
    PatchProgress progress{"error", 0, 0, 0, "", 0, 0, "bad \xff byte"};
    auto value = nlohmann::json::parse(serialize_patch_progress(progress));
    EXPECT_EQ(value["msg"].get<std::string>(), "bad \xEF\xBF\xBD byte");
}

TEST(HdProgressJson, KeysInOrder) {
    HdProgress progress{10, 20, 1.5, 3, 3, "maps", true, true, ""};
    EXPECT_EQ(serialize_hd_progress(progress),
              R"({"done":10,"total":20,"speed":1.5,"groups":3,"complete":3,"group":"maps",)"
              R"("paused":true,"finished":true,"error":""})");
}

TEST(HdProgressJson, FailedTransferCarriesItsErrorAndNonFiniteSpeedIsNull) {
    HdProgress progress{0,     0,     std::numeric_limits<double>::infinity(),
                        0,     0,     "g",
                        false, false, "offline: pack a: refused"};
    EXPECT_EQ(serialize_hd_progress(progress),
              R"({"done":0,"total":0,"speed":null,"groups":0,"complete":0,"group":"g",)"
              R"("paused":false,"finished":false,"error":"offline: pack a: refused"})");
}

TEST(RunSummaryJson, KeysInOrder) {
    EXPECT_EQ(serialize_run_summary({123, 4, true, 56, 789}),
              R"({"downloaded":123,"repaired":4,"offline":true,"ms":56,"files":789})");
    EXPECT_EQ(serialize_run_summary({}),
              R"({"downloaded":0,"repaired":0,"offline":false,"ms":0,"files":0})");
}

TEST(PatchProgressEmit, SendsPatchEventWithSerializedPayload) {
    testing::RecordingApp app;
    PatchProgress progress{"query", 0, 0, 0, "b", 0, 0, ""};
    emit_patch_progress(app, progress);
    auto events = app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "patch");
    EXPECT_EQ(events[0].payload, serialize_patch_progress(progress));
    EXPECT_EQ(app.patch_phases(), std::vector<std::string>{"query"});
}

} // namespace
} // namespace zarvo
