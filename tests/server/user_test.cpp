/*
 * Tests user services on a manifest server whose store lives in a directory named after the
 * process id and the test. SetUp starts and runs the server on that directory and lists two source
 * services of a simulated peer. Tests then create users with user_main, feed them peer packets
 * through receive and advance the fixture with pump, which returns the packets sent meanwhile.
 * Helpers build peer answers and joins, write stored manifests before a user exists, and pick
 * status answers and actions out of those packets. SetUp and TearDown must pair, because each
 * start of the server is matched by a stop and removal of its directory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/tb_start.hpp"
#include "net/manifest_fixture.hpp"
#include "net/tb_action.hpp"
#include "net/tb_service.hpp"
#include "net/tb_status.hpp"
#include "server/manifest_server.hpp"
#include "server/user.hpp"
#include "test_lock.hpp"

namespace {

using tb_test::packet_bytes;
using tb_test::sent_packets;

// The four texts a peer gives for one of its services; announce copies them field by field into a
// service answer.
struct service_texts {
    std::string name, info, alias, stream;
};

// Users on a server with its manifest store in a fresh directory.
class UserTest : public tb_test::ManifestFixture {
  protected:
    // The name joins the process id and the test name, so tests and concurrent test processes
    // never share a store.
    std::filesystem::path directory;
    // The simulated peer device and its two source services at source indexes 0 and 1, all set in
    // SetUp.
    tb_id peer{}, s1{}, s2{};

    void SetUp() override {
        ManifestFixture::SetUp();
        directory = std::filesystem::temp_directory_path() /
                    ("tamber-user-test-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removing first clears whatever an earlier run with the same name left, so every test
        // starts on an empty store.
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
        manifest_server_start(directory.string());
        {
            // Only manifest_server_run is called inside the scope of the tb_test::unlocked object;
            // that scope ends before the peer setup below.
            tb_test::unlocked unlock;
            manifest_server_run();
        }
        peer = tb_test::peer_device();
        s1 = tb_test::peer_service_id(tb_class_source, 0);
        s2 = tb_test::peer_service_id(tb_class_source, 1);
        // The peer lists s1 and s2 as its services, so later announcements and joins name services
        // it has listed.
        tb_test::list_peer_services(peer, {s1, s2});
    }

    void TearDown() override {
        {
            // Stopping mirrors SetUp's run inside an unlocked scope; the directory is removed only
            // after the server has stopped, and the base fixture is torn down last.
            tb_test::unlocked unlock;
            manifest_server_stop();
        }
        std::filesystem::remove_all(directory);
        ManifestFixture::TearDown();
    }

    // Writes a stored manifest as the id's text plus .kst in the store; tests write it before
    // user_main creates the user with that id.
    void store_file(tb_id id, const std::string &text) {
        std::ofstream(directory / (tb_id_text(id) + ".kst")) << text;
    }

    // A peer's service answer about one of its services.
    void announce(tb_id id, const service_texts &t) {
        tb_msg_service_answer answer;
        answer.service = id;
        answer.name = t.name;
        answer.info = t.info;
        answer.alias = t.alias;
        answer.stream = t.stream;
        // The answer goes out as a broadcast from peer, as for any of its own services.
        receive(tb_test::peer_packet(answer, tb_id_broadcast(), peer));
    }

    // Delivers a broadcast join from peer telling that service id has joined the service joined;
    // the tests use it to give a user its source.
    void peer_join(tb_id id, tb_id joined) {
        receive(tb_test::peer_packet(tb_msg_service_join{id, joined}, tb_id_broadcast(), peer));
    }

    // Fills a zeroed 256-byte buffer through the getter and returns the text tb_text finds in it;
    // info uses it with tb_service_get_info.
    static std::string text_of(tb_id id, void (*getter)(tb_id, std::array<char, 256> &)) {
        std::array<char, 256> buffer{};
        getter(id, buffer);
        return std::string(tb_text(buffer));
    }
    static std::string info(tb_id id) { return text_of(id, tb_service_get_info); }

    // Keeps, in the order sent, the texts of status answers that decode, are about the given id
    // and have the status kind; all others are skipped.
    static std::vector<std::string> statuses(const sent_packets &sent, tb_id about) {
        std::vector<std::string> out;
        for (const auto &p : sent.with(tb_op_status_answer)) {
            const auto status = tb_msg_status_answer::decode(p);
            if (status && status->id == about && status->kind == tb_status_kind_status)
                out.emplace_back(status->text);
        }
        return out;
    }

    // Keeps the texts of decodable actions whose first and second ids both equal target.
    static std::vector<std::string> actions_to(const sent_packets &sent, tb_id target) {
        std::vector<std::string> out;
        for (const auto &p : sent.with(tb_op_action)) {
            const auto action = tb_msg_action::decode(p);
            if (action && action->ids[0] == target && action->ids[1] == target)
                out.emplace_back(action->text);
        }
        return out;
    }

    // For example u0 named User 01 without a source gives "$<u0>:status:name=User
    // 01:source=$unknown:stream=unknown:info=". Only the source gets a $ prefix and no text is
    // escaped here, so callers pass already escaped values.
    static std::string status_line(tb_id user, std::string_view name, std::string_view source,
                                   std::string_view stream, std::string_view source_info) {
        return "$" + tb_id_text(user) + ":status:name=" + std::string(name) + ":source=$" +
               std::string(source) + ":stream=" + std::string(stream) +
               ":info=" + std::string(source_info);
    }
};

TEST_F(UserTest, TwoSlotsGiveTwoUsersWithTheirDefaults) {
    // Two calls with the same type and pattern take user slots 0 and 1; %02i receives the slot
    // plus one, giving User 01 and User 02.
    const tb_id u0 = user_main("SYN.00", "User %02i");
    const tb_id u1 = user_main("SYN.00", "User %02i");
    ASSERT_EQ(u0, tb_service_make_id(tb_class_user, 0));
    ASSERT_EQ(u1, tb_service_make_id(tb_class_user, 1));
    const struct {
        tb_id id;
        const char *name, *magic, *mask;
    } cases[] = {{u0, "User 01", "user.1", "1000000000"}, {u1, "User 02", "user.2", "0100000000"}};
    for (const auto &c : cases) {
        const tb_service_record *record = tb_service_get_data(c.id);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(tb_text(record->name), c.name);
        EXPECT_EQ(tb_text(record->magic), c.magic);
        EXPECT_EQ(tb_text(record->mask), c.mask);
        EXPECT_EQ(tb_text(record->type), "SYN.00.user");
        EXPECT_EQ(tb_text(record->alias), tb_id_text(c.id));
        EXPECT_EQ(user_reset_action(c.id), user_default_reset);
        // The completed document is published with the reset member.
        const auto &published = record->manifest.transfer[tb_manifest_key_update].published;
        ASSERT_FALSE(published.empty());
        // The last byte of the published buffer is left out before decoding.
        const JsonPtr document =
            json_decode(std::string_view(published.data(), published.size() - 1));
        const JsonNode *user = json_find_member(json_find_member(document.get(), "setup"), "user");
        EXPECT_EQ(json_get_string(user, "reset").value_or("<missing>"), user_default_reset);
    }
    // Without a joined source the info says so.
    EXPECT_EQ(info(u0), "Source not selected");
}

TEST_F(UserTest, ResetIsSentOnceAfterOneSecond) {
    const tb_id u0 = user_main("SYN.00", "User %02i");
    // Nothing is addressed to the user during the first pump; the later one carries the default
    // reset exactly once, as its two actions.
    sent_packets early = pump(900);
    EXPECT_TRUE(actions_to(early, u0).empty());
    const sent_packets later = pump(3000);
    EXPECT_EQ(actions_to(later, u0),
              (std::vector<std::string>{"user:select:@server.?", "stream:radio"}));
}

TEST_F(UserTest, StoredResetActionIsUsed) {
    const struct {
        std::string stored;
        std::vector<std::string> sent;
    } cases[] = {
        {"", {}},
        {"user:select:#" + tb_id_text(s2), {"user:select:#" + tb_id_text(s2)}},
    };
    // Each case restarts the fixture for a fresh store and stores Anna with the case's reset for
    // slot 0 before user_main. A stored empty reset stays empty and sends nothing, instead of
    // falling back to the default.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        // TearDown comes first so the previous case's server is stopped and its directory removed
        // before SetUp starts a new one.
        TearDown();
        SetUp();
        store_file(tb_service_make_id(tb_class_user, 0),
                   "{\"service\":{\"name\":\"Anna\"},\"setup\":{\"user\":{\"reset\":\"" + c.stored +
                       "\"}}}");
        const tb_id u0 = user_main("SYN.00", "User %02i");
        EXPECT_EQ(user_reset_action(u0), c.stored);
        std::array<char, tb_service_name_size> name{};
        tb_service_get_name(u0, name, true);
        EXPECT_EQ(tb_text(name), "Anna");
        EXPECT_EQ(actions_to(pump(1500), u0), c.sent);
    }
}

TEST_F(UserTest, CommittedResetReplacesTheDefault) {
    const tb_id u0 = user_main("SYN.00", "User %02i");
    // A committed reset replaces the action at once, without recreating the user.
    tb_manifest_local_commit(u0, "{\"setup\":{\"user\":{\"reset\":\"user:select:@server.2\"}}}");
    EXPECT_EQ(user_reset_action(u0), "user:select:@server.2");
    tb_manifest_local_commit(u0, "{\"setup\":{\"user\":{}}}");
    EXPECT_EQ(user_reset_action(u0), user_default_reset) << "a missing member gets the default";
}

TEST_F(UserTest, InfoAndStatusFollowTheJoinedSource) {
    announce(s1, {"Radio", "Halvo Radio live", "radio1", "radio"});
    const tb_id u0 = user_main("SYN.00", "User %02i");
    sent_packets sent = pump(300);
    ASSERT_FALSE(statuses(sent, u0).empty());
    // Before any join both source and stream are unknown and the source info is empty.
    EXPECT_EQ(statuses(sent, u0).back(), status_line(u0, "User 01", "unknown", "unknown", ""));

    // After joining s1 the info names the source, and the status takes its alias, stream and info.
    peer_join(u0, s1);
    sent = pump(300);
    EXPECT_EQ(info(u0), "User listening to Radio");
    EXPECT_EQ(statuses(sent, u0), std::vector<std::string>{status_line(
                                      u0, "User 01", "radio1", "radio", "Halvo Radio live")});

    // Renaming the source updates the info; its info, alias and stream the status.
    announce(s1, {"01:Jazz", "Halvo Radio live", "radio1", "radio"});
    sent = pump(300);
    // The 01: prefix of the new name does not show in the info.
    EXPECT_EQ(info(u0), "User listening to Jazz");
    EXPECT_TRUE(statuses(sent, u0).empty()) << "nothing the status shows has changed";
    // This info holds a backslash and a colon; the status escapes each with a backslash, as the
    // expected line shows.
    announce(s1, {"01:Jazz", "Jazz\\24: live", "radio1", "podcast"});
    sent = pump(300);
    EXPECT_EQ(statuses(sent, u0), std::vector<std::string>{status_line(
                                      u0, "User 01", "radio1", "podcast", "Jazz\\\\24\\: live")});

    // Another source's changes do not concern the user.
    announce(s2, {"Other", "x", "y", "z"});
    // s2 is not joined, so its announcement sends no status for the user.
    EXPECT_TRUE(statuses(pump(300), u0).empty());

    // Switching to s2 brings its name into the info and its alias, stream and info into one new
    // status.
    peer_join(u0, s2);
    sent = pump(300);
    EXPECT_EQ(info(u0), "User listening to Other");
    EXPECT_EQ(statuses(sent, u0),
              std::vector<std::string>{status_line(u0, "User 01", "y", "z", "x")});

    // An answer from an owner that restarted carries the join it knows: none.
    tb_msg_service_answer restarted;
    restarted.service = u0;
    // With no join in the answer the user drops s2 and reports as it did before its first join.
    receive(tb_test::peer_packet(restarted, tb_id_broadcast(), peer, 0, 0x01020304));
    sent = pump(300);
    EXPECT_EQ(info(u0), "Source not selected");
    EXPECT_EQ(statuses(sent, u0),
              std::vector<std::string>{status_line(u0, "User 01", "unknown", "unknown", "")});
}

TEST_F(UserTest, StatusIsSentAgainWhenRequested) {
    const tb_id u0 = user_main("SYN.00", "User %02i");
    pump(300);
    // Once the first status has gone out, later pumps send none on their own.
    EXPECT_TRUE(statuses(pump(300), u0).empty());
    // A status request for u0 makes exactly one more status go out.
    receive(tb_test::make_packet(tb_op_status_request, u0, peer, tb_packet_header_size));
    EXPECT_EQ(statuses(pump(300), u0).size(), 1u);
}

TEST_F(UserTest, RenamingTheUserUpdatesItsStatus) {
    const tb_id u0 = user_main("SYN.00", "User %02i");
    pump(300);
    // Only Anna, without the 02: prefix, appears in the status name.
    tb_service_set_name(u0, "02:Anna");
    EXPECT_EQ(statuses(pump(300), u0),
              std::vector<std::string>{status_line(u0, "Anna", "unknown", "unknown", "")});
}

TEST_F(UserTest, ServicesStopAtTheFirstFailedRegistration) {
    // 30 user indexes are taken already.
    for (int i = 0; i < 30; ++i)
        ASSERT_FALSE(tb_id_is_unknown(tb_service_register_class(tb_class_user, "user")));
    (void)take();
    start_services("max");
    // start_services is set to 32 users, more than it manages to register here.
    EXPECT_EQ(tb_start_config().user_count, 32);
    int users = 0;
    for (auto *record = tb_service_get_next(nullptr); record; record = tb_service_get_next(record))
        users += tb_id_get_service_class(record->id) == tb_class_user;
    // 36 is the 30 registered above plus the 6 start_services made before the first failure
    // stopped it; the failure is logged once and a later user_main gets an unknown id.
    EXPECT_EQ(users, 36);
    const sent_packets sent = take_sent();
    EXPECT_EQ(sent.count_log("unable to register new service class"), 1);
    EXPECT_TRUE(tb_id_is_unknown(user_main("SYN.00", "User %02i")));
}

} // namespace
