/*
 * Tests how manifest documents move in chunks between the server and a peer. The fixture acts as a
 * peer device whose room service is known as a remote record. It injects announces and answers,
 * then reads the requests, answers and log lines the server queues. `serve` is the peer's side of
 * a fetch: it answers each request the server sends with up to 1024 bytes of the NUL-terminated
 * document at the requested token, until the server stops asking. A handler must be registered
 * before an announce arrives, since announces with no handler start no fetch.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/manifest_fixture.hpp"
#include "net/tb_manifest.hpp"
#include "net/tb_service.hpp"

namespace {

using tb_test::manifest_answer_fields;
using tb_test::packet_bytes;
using tb_test::sent_packets;

// A document of size bytes with its NUL, as it travels.
std::string document_of_size(std::size_t size) {
    // Returns `size - 1` letters, so the trailing NUL that callers append brings the document to
    // `size` bytes; for example, 2500 gives 2499 letters. `size` must be at least 1.
    std::string text(size - 1, 'x');
    // Byte i is the letter i mod 26, so a chunk stored at the wrong offset changes the assembled
    // text and fails the comparison.
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// Holds the peer whose documents the server fetches, and one handler log for each key.
class ManifestTransferTest : public tb_test::ManifestFixture {
  protected:
    tb_id peer = tb_test::peer_device();
    // The peer's room-class service, index 0, with an id built from the peer device's MAC bytes;
    // the tests use it as the remote service whose documents travel.
    tb_id remote = tb_test::peer_service_id(tb_class_room, 0);
    tb_test::handler_log updates;
    tb_test::handler_log commits;

    // Registers `remote` as a service of `peer`, then discards whatever setup queued, so each test
    // sees only packets its own steps caused.
    void SetUp() override {
        ManifestFixture::SetUp();
        tb_test::list_peer_services(peer, {remote});
        (void)take();
    }

    // The server starts fetching the peer's published document.
    void announce_update(std::uint32_t stamp, tb_id from = tb_test::peer_device()) {
        // An update from the peer, addressed to all devices, announcing the document `stamp` of
        // `remote`.
        receive(tb_test::manifest_announce(tb_op_manifest_update, tb_id_broadcast(), from, remote,
                                           stamp));
    }

    // Answers every manifest request of the server from the document, until
    // nothing more is asked; returns what the server sent.
    sent_packets serve(const std::string &text, std::uint32_t stamp, tb_id service,
                       std::uint32_t key) {
        // The NUL travels with the document, so the total sent in each answer counts it; "{}"
        // gives a total of 3.
        const std::string doc = text + std::string(1, '\0');
        sent_packets all;
        // The limit of 100 rounds keeps the loop finite if the server never stops asking.
        for (int round = 0; round < 100; ++round) {
            // Packets the server queued on receipt come first, such as the first request after the
            // announce or the next request after an answer. Only when nothing is queued does a 3
            // ms pump give the ticks a chance to send.
            sent_packets sent = take_sent();
            if (sent.all.empty())
                sent = pump(3);
            all.append(sent);
            const auto requests = sent.with(tb_op_manifest_request);
            // No request in a round means the fetch completed or gave up, so serving stops.
            if (requests.empty())
                break;
            for (const auto &request : requests) {
                const std::uint32_t token = tb_test::read_request(request).token;
                manifest_answer_fields f{
                    service, key, stamp, token, 0, static_cast<std::uint32_t>(doc.size()), {}};
                // The chunk is whatever remains after the token, capped at 1024 bytes. For a
                // 2500-byte document this gives tokens 0, 1024 and 2048, with chunks of 1024, 1024
                // and 452.
                f.chunk =
                    static_cast<std::uint32_t>(std::min<std::size_t>(doc.size() - token, 1024));
                f.data = doc.substr(token, f.chunk);
                // Each answer names the service, key and stamp that `serve` was given, echoes the
                // token of the request it answers, and carries the whole document size as its
                // total.
                receive(tb_test::manifest_answer(tb_device_own_id(), peer, f));
            }
        }
        return all;
    }

    // Announces and serves a document in full, so a later test can check that a broken fetch
    // leaves this text in place.
    void receive_good_document(const std::string &text, std::uint32_t stamp) {
        announce_update(stamp);
        serve(text, stamp, remote, tb_manifest_key_update);
    }

    static std::string update_text(tb_id id) {
        std::string_view out;
        return tb_manifest_read_update(id, out) ? std::string(out) : std::string("<none>");
    }
};

// A fetch of 2500 bytes takes exactly three requests, each to the announcing device and each 56
// bytes long. The handler runs once, only after the last chunk, and no log line is written.
TEST_F(ManifestTransferTest, DocumentOf2500BytesTravelsInThreeChunksAndRunsTheHandlerOnce) {
    tb_manifest_add_handler(tb_test::handler_log::record, &updates, tb_id_broadcast(),
                            tb_manifest_key_update);
    const std::string text = document_of_size(2500);
    announce_update(0x1234);
    const sent_packets sent = serve(text, 0x1234, remote, tb_manifest_key_update);

    const auto requests = sent.with(tb_op_manifest_request);
    ASSERT_EQ(requests.size(), 3u);
    const std::uint32_t tokens[] = {0, 1024, 2048};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(get_id(requests[i], tb_off_destination), peer)
            << "asked from the announcing device";
        const auto request = tb_test::read_request(requests[i]);
        EXPECT_EQ(request.service, remote);
        EXPECT_EQ(request.key, tb_manifest_key_update);
        EXPECT_EQ(request.stamp, 0x1234u);
        EXPECT_EQ(request.token, tokens[i]);
        // Every request has the same fixed length, 56 bytes, whatever its token.
        EXPECT_EQ(get_u16be(requests[i], tb_off_length), 56u);
    }
    ASSERT_EQ(updates.calls.size(), 1u);
    EXPECT_EQ(updates.calls[0], remote);
    EXPECT_EQ(update_text(remote), text);
    EXPECT_TRUE(sent.logs().empty());
}

// Here the server is the owner. It publishes a local document, and the test fetches it as a peer
// would, chunk by chunk.
TEST_F(ManifestTransferTest, OwnerAnswersRequestsChunkByChunk) {
    const tb_id local = tb_service_register_class(tb_class_user, "user");
    const std::string text = document_of_size(2500);
    ASSERT_TRUE(tb_manifest_write_update(local, text));
    // 150 ms covers the delay before a changed document is announced, about 100 ms (see the next
    // test).
    const sent_packets announced = pump(150);
    const auto updates_sent = announced.with(tb_op_manifest_update);
    ASSERT_EQ(updates_sent.size(), 1u);
    EXPECT_EQ(get_id(updates_sent[0], tb_off_destination), tb_id_broadcast());
    const std::uint32_t stamp = tb_test::announced_stamp(updates_sent[0]);
    EXPECT_NE(stamp, 0u);

    std::string assembled;
    // 1024 + 1024 + 452 is 2500, the 2499 letters plus the NUL.
    const std::uint32_t chunks[] = {1024, 1024, 452};
    // Each token is the previous token plus the chunk just received: 0, then 1024, then 2048.
    for (std::uint32_t i = 0, token = 0; i < 3; token += chunks[i], ++i) {
        receive(tb_test::manifest_request(tb_device_own_id(), peer, local, tb_manifest_key_update,
                                          stamp, token));
        const auto answers = take_sent().with(tb_op_manifest_answer);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(get_id(answers[0], tb_off_destination), peer);
        // Every answer is a full 1088-byte datagram, even the last one, which carries only 452
        // bytes of data.
        EXPECT_EQ(get_u16be(answers[0], tb_off_length), 1088u);
        const auto f = tb_test::read_answer(answers[0]);
        EXPECT_EQ(f.service, local);
        EXPECT_EQ(f.stamp, stamp);
        EXPECT_EQ(f.token, token);
        EXPECT_EQ(f.chunk, chunks[i]);
        EXPECT_EQ(f.total, 2500u);
        assembled += f.data;
    }
    EXPECT_EQ(assembled, text + std::string(1, '\0'));
}

// Writing the same document again reports no change and schedules no second announce. The single
// announce waits for the delay after the change.
TEST_F(ManifestTransferTest, SameUpdateTwicePublishesOnceAfterTheDelay) {
    const tb_id local = tb_service_register_class(tb_class_user, "user");
    EXPECT_TRUE(tb_manifest_write_update(local, "{\"a\":1}"));
    // The second write returns false because the document is unchanged.
    EXPECT_FALSE(tb_manifest_write_update(local, "{\"a\":1}"));
    run_ms(90);
    EXPECT_TRUE(take_sent().with(tb_op_manifest_update).empty())
        << "announced 100 ms after the change";
    run_ms(30);
    EXPECT_EQ(take_sent().with(tb_op_manifest_update).size(), 1u);
    run_ms(300);
    EXPECT_TRUE(take_sent().with(tb_op_manifest_update).empty());

    // Cleared, the same document is published again with a new stamp.
    const std::uint32_t old_stamp =
        tb_service_get_data(local)->manifest.transfer[1].published_stamp;
    // After a clear, the identical text counts as a change, and it is announced under a stamp
    // different from the one published before.
    tb_manifest_clear_update(local);
    EXPECT_TRUE(tb_manifest_write_update(local, "{\"a\":1}"));
    run_ms(120);
    const auto sent = take_sent().with(tb_op_manifest_update);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(tb_test::announced_stamp(sent[0]), old_stamp);
}

// A commit to a remote service is sent only when it differs from the version the owner published.
// The commit goes to the service id itself, and the owner fetches it from the server with the
// commit key.
TEST_F(ManifestTransferTest, CommitEqualToTheOwnersVersionSendsNothing) {
    tb_manifest_add_handler(tb_test::handler_log::record, &updates, tb_id_broadcast(),
                            tb_manifest_key_update);
    receive_good_document("{\"v\":1}", 77);
    (void)take();
    // The commit equals the update just fetched from the owner, so the write returns false and
    // nothing is sent.
    EXPECT_FALSE(tb_manifest_write_commit(remote, "{\"v\":1}"));
    run_ms(200);
    EXPECT_TRUE(take_sent().with(tb_op_manifest_commit).empty());

    EXPECT_TRUE(tb_manifest_write_commit(remote, "{\"v\":2}"));
    run_ms(200);
    const auto commits_sent = take_sent().with(tb_op_manifest_commit);
    ASSERT_EQ(commits_sent.size(), 1u);
    EXPECT_EQ(get_id(commits_sent[0], tb_off_destination), remote) << "sent to the service's owner";
    const std::uint32_t stamp = tb_test::announced_stamp(commits_sent[0]);

    // The owner fetches it with key 0.
    receive(tb_test::manifest_request(tb_device_own_id(), peer, remote, tb_manifest_key_commit,
                                      stamp, 0));
    const auto answers = take_sent().with(tb_op_manifest_answer);
    ASSERT_EQ(answers.size(), 1u);
    const auto f = tb_test::read_answer(answers[0]);
    EXPECT_EQ(f.key, tb_manifest_key_commit);
    // The commit answer carries the document with its NUL, like an update answer.
    EXPECT_EQ(f.data, std::string("{\"v\":2}") + std::string(1, '\0'));
}

// A commit from the peer that is addressed to a local service makes the server request it back
// from the peer with the commit key. One answer whose chunk equals its total completes the fetch.
TEST_F(ManifestTransferTest, PeerCommitToALocalServiceIsFetchedAndHandled) {
    const tb_id local = tb_service_register_class(tb_class_user, "user");
    tb_manifest_add_handler(tb_test::handler_log::record, &commits, local, tb_manifest_key_commit);
    receive(tb_test::manifest_announce(tb_op_manifest_commit, local, peer, local, 0xBEEF));
    const auto requests = take_sent().with(tb_op_manifest_request);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(get_id(requests[0], tb_off_destination), peer);
    EXPECT_EQ(tb_test::read_request(requests[0]).key, tb_manifest_key_commit);
    EXPECT_EQ(tb_test::read_request(requests[0]).stamp, 0xBEEFu);
    const std::string doc = std::string("{\"service\":{}}") + std::string(1, '\0');
    receive(tb_test::manifest_answer(tb_device_own_id(), peer,
                                     {local, 0, 0xBEEF, 0, static_cast<std::uint32_t>(doc.size()),
                                      static_cast<std::uint32_t>(doc.size()), doc}));
    ASSERT_EQ(commits.calls.size(), 1u);
    std::string_view text;
    ASSERT_TRUE(tb_manifest_read_commit(local, text));
    // The stored commit is read back without its NUL.
    EXPECT_EQ(text, "{\"service\":{}}");
}

// With no handler registered, neither a commit to a local service nor a peer's update leads to a
// request.
TEST_F(ManifestTransferTest, CommitsAndUpdatesWithoutHandlerAreIgnored) {
    const tb_id local = tb_service_register_class(tb_class_user, "user");
    receive(tb_test::manifest_announce(tb_op_manifest_commit, local, peer, local, 1));
    announce_update(2);
    EXPECT_TRUE(take_sent().with(tb_op_manifest_request).empty());
}

// A local commit bypasses the network: the handler runs during the call. An empty commit still
// runs the handler, and afterwards nothing can be read.
TEST_F(ManifestTransferTest, LocalCommitRunsTheHandlerAtOnce) {
    const tb_id local = tb_service_register_class(tb_class_user, "user");
    tb_manifest_add_handler(tb_test::handler_log::record, &commits, local, tb_manifest_key_commit);
    std::string_view text;
    tb_manifest_local_commit(local, "{\"x\":\"y\"}");
    ASSERT_EQ(commits.calls.size(), 1u);
    ASSERT_TRUE(tb_manifest_read_commit(local, text));
    EXPECT_EQ(text, "{\"x\":\"y\"}");
    tb_manifest_local_commit(local, {});
    EXPECT_EQ(commits.calls.size(), 2u);
    EXPECT_FALSE(tb_manifest_read_commit(local, text));
    // A failed read also leaves `text` empty.
    EXPECT_TRUE(text.empty());
}

// A broadcast handler for the update key already covers `remote`, so a handler for `remote` with
// the same key is refused. The commit key is a separate slot and is accepted.
TEST_F(ManifestTransferTest, HandlerRegistrationRefusesOverlaps) {
    tb_manifest_add_handler(tb_test::handler_log::record, &updates, tb_id_broadcast(),
                            tb_manifest_key_update);
    tb_manifest_add_handler(tb_test::handler_log::record, &commits, remote, tb_manifest_key_update);
    EXPECT_TRUE(take_sent().logged("handler for this id already registered"));
    tb_manifest_add_handler(tb_test::handler_log::record, &commits, remote, tb_manifest_key_commit);
    EXPECT_FALSE(take_sent().logged("handler for this id already registered"))
        << "another key is free";
}

// Fills the handler table with distinct ids, then checks that only the next registration reports a
// full table.
TEST_F(ManifestTransferTest, HandlerTableFullIsReported) {
    for (int i = 0; i < tb_manifest_handler_capacity; ++i) {
        tb_id id = remote;
        // The index is split into a low byte (byte 7) and a high byte (byte 6), so each id differs
        // for up to 65536 handlers.
        id.bytes[7] = static_cast<std::uint8_t>(i % 256);
        id.bytes[6] = static_cast<std::uint8_t>(i / 256);
        tb_manifest_add_handler(tb_test::handler_log::record, &commits, id, tb_manifest_key_commit);
    }
    EXPECT_FALSE(take_sent().logged("unable to add new handler"));
    tb_manifest_add_handler(tb_test::handler_log::record, &commits, tb_device_own_id(),
                            tb_manifest_key_commit);
    EXPECT_TRUE(take_sent().logged("unable to add new handler"));
}

// Over six 10 s rounds, an owner that never answers receives five requests, all for token 0. Four
// of them are logged as retries, followed by one error and one failure, and the handler never
// runs.
TEST_F(ManifestTransferTest, SilentOwnerIsAskedFiveTimesThenTheTransferFails) {
    tb_manifest_add_handler(tb_test::handler_log::record, &updates, tb_id_broadcast(),
                            tb_manifest_key_update);
    announce_update(5);
    sent_packets sent = take_sent();
    for (int i = 0; i < 6; ++i) {
        run_ms(10000);
        // Listing the services again each round keeps the peer's device known to the server while
        // the transfer times out.
        tb_test::list_peer_services(peer, {remote}); // the owner's device is still there
        sent.append(take_sent());
    }
    const auto requests = sent.with(tb_op_manifest_request);
    ASSERT_EQ(requests.size(), 5u);
    for (const auto &r : requests)
        EXPECT_EQ(tb_test::read_request(r).token, 0u) << "the same token each time";
    EXPECT_EQ(sent.count_log("transfer timeout, retry..."), 4);
    EXPECT_EQ(sent.count_log("E #"), 1);
    EXPECT_EQ(sent.count_log("check_transfer_timeout:transfer failed"), 1);
    EXPECT_TRUE(updates.calls.empty());
}

// Setting a new announced nonce and stamp on the remote record, as a device answer would, makes
// the server request that stamp from the owner. It does so once per nonce, and not at all when the
// stamp is 0.
TEST_F(ManifestTransferTest, OwnerRestartFetchesThePublishedVersionOnce) {
    tb_manifest_add_handler(tb_test::handler_log::record, &updates, tb_id_broadcast(),
                            tb_manifest_key_update);
    // The record exists only because `SetUp` listed `remote` as one of the peer's services.
    tb_service_record *record = tb_service_get_data(remote);
    ASSERT_NE(record, nullptr);
    record->announced_nonce = 0xA1;
    record->announced_stamp = 0xCAFE;
    run_ms(30);
    auto requests = take_sent().with(tb_op_manifest_request);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(get_id(requests[0], tb_off_destination), remote) << "routed to the owner's device";
    EXPECT_EQ(tb_test::read_request(requests[0]).stamp, 0xCAFEu);
    run_ms(30);
    EXPECT_TRUE(take_sent().with(tb_op_manifest_request).empty()) << "once per nonce";

    // An owner that publishes nothing (stamp 0) is not asked.
    record->announced_nonce = 0xA2;
    record->announced_stamp = 0;
    run_ms(30);
    EXPECT_TRUE(take_sent().with(tb_op_manifest_request).empty());
}

// Requests for a local update are refused with a warning when the stamp is wrong or the token is
// not inside the document. A key above 1, or a request cut short, is dropped with no output at
// all.
TEST_F(ManifestTransferTest, RequestsForAnotherStampOrBeyondTheDocumentAreRefused) {
    const tb_id local = tb_service_register_class(tb_class_user, "user");
    tb_manifest_write_update(local, "{}");
    // The server's published stamp for the update, read directly so the cases can use a stamp that
    // differs from it by one.
    const std::uint32_t stamp = tb_service_get_data(local)->manifest.transfer[1].published_stamp;
    struct request_case {
        const char *what;
        std::uint32_t stamp;
        std::uint32_t token;
        const char *warning;
    };
    // "{}" plus its NUL is 3 bytes, so token 3 is the first offset past the end, and it is refused
    // like 0xFFFFFFFF.
    const request_case cases[] = {
        {"old stamp", stamp + 1, 0, "handle_manifest_request:stamp mismatch"},
        {"token at the size", stamp, 3, "send_manifest_answer:wrong token size"},
        {"token far beyond", stamp, 0xFFFFFFFF, "send_manifest_answer:wrong token size"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        receive(tb_test::manifest_request(tb_device_own_id(), peer, local, 1, c.stamp, c.token));
        const sent_packets sent = take_sent();
        EXPECT_TRUE(sent.with(tb_op_manifest_answer).empty());
        EXPECT_TRUE(sent.logged(c.warning));
    }
    // Key beyond 1, and a request cut short, are dropped silently.
    receive(tb_test::manifest_request(tb_device_own_id(), peer, local, 2, stamp, 0));
    auto short_request = tb_test::manifest_request(tb_device_own_id(), peer, local, 1, stamp, 0);
    short_request.resize(tb_msg_manifest_request::size - 1);
    put_u16be(short_request, tb_off_length, tb_msg_manifest_request::size - 1);
    receive(short_request);
    EXPECT_TRUE(take_sent().all.empty());
}

// Each answer is sent while a fetch of a 2500-byte document (stamp 9) has
// received its first chunk and waits for token 1024.
struct answer_case {
    const char *what;
    // The service is left empty here, because the test sets it to `remote` before sending.
    manifest_answer_fields fields;
    // The datagram length; anything below 1088 cuts the answer short.
    std::size_t size;
    // When true, the answer claims to come from a device other than the peer.
    bool from_other_device;
    const char *warning; // nullptr: dropped without a word
};

// Makes gtest print a case by its description instead of as raw bytes.
void PrintTo(const answer_case &c, std::ostream *out) {
    *out << c.what;
}

class ManifestAnswerChecks : public ManifestTransferTest,
                             public ::testing::WithParamInterface<answer_case> {};

// Each bad answer arrives during a live fetch. The test checks that it is refused and that the
// earlier document and handler count stay unchanged. It then checks that the correct chunks still
// finish the fetch, so a refusal leaves the transfer where it was.
TEST_P(ManifestAnswerChecks, BrokenAnswersAreRefusedAndTheLastGoodDocumentStays) {
    tb_manifest_add_handler(tb_test::handler_log::record, &updates, tb_id_broadcast(),
                            tb_manifest_key_update);
    receive_good_document("{\"good\":true}", 3);
    ASSERT_EQ(updates.calls.size(), 1u);

    const std::string doc = document_of_size(2500);
    announce_update(9);
    // The first 1024 bytes of the stamp-9 document are accepted, so the fetch now expects token
    // 1024.
    receive(tb_test::manifest_answer(tb_device_own_id(), peer,
                                     {remote, 1, 9, 0, 1024, 2500, doc.substr(0, 1024)}));
    (void)take();

    const answer_case &c = GetParam();
    manifest_answer_fields f = c.fields;
    f.service = remote;
    // The other device is `peer_device(0x77)`, which is not the peer that announced the update.
    receive(tb_test::manifest_answer(
        tb_device_own_id(), c.from_other_device ? tb_test::peer_device(0x77) : peer, f, c.size));
    const sent_packets sent = take_sent();
    if (c.warning)
        EXPECT_TRUE(sent.logged(std::string("handle_manifest_answer:") + c.warning)) << c.what;
    else
        EXPECT_TRUE(sent.logs().empty()) << c.what;
    EXPECT_TRUE(sent.with(tb_op_manifest_request).empty()) << "no progress from a refused chunk";
    EXPECT_EQ(updates.calls.size(), 1u);
    EXPECT_EQ(update_text(remote), "{\"good\":true}");

    // The fetch goes on from where it was: the right chunks still complete it.
    const std::string rest = doc + std::string(1, '\0');
    receive(tb_test::manifest_answer(tb_device_own_id(), peer,
                                     {remote, 1, 9, 1024, 1024, 2500, rest.substr(1024, 1024)}));
    receive(tb_test::manifest_answer(tb_device_own_id(), peer,
                                     {remote, 1, 9, 2048, 452, 2500, rest.substr(2048, 452)}));
    EXPECT_EQ(updates.calls.size(), 2u);
    EXPECT_EQ(update_text(remote), doc);
}

// The chunk content does not matter, because each case is refused or dropped before its data could
// be stored.
const std::string chunk_bytes(1024, 'q');

// The 600-byte datagram holds less data than the 1024 bytes the chunk claims. The 63-byte datagram
// ends before byte 64, where chunk data starts. Key 2 is not a valid key. These last two cases are
// dropped without a log line.
INSTANTIATE_TEST_SUITE_P(
    Answers, ManifestAnswerChecks,
    ::testing::Values(
        answer_case{"other device",
                    {{}, 1, 9, 1024, 1024, 2500, chunk_bytes},
                    1088,
                    true,
                    "source id mismatch"},
        answer_case{
            "old stamp", {{}, 1, 8, 1024, 1024, 2500, chunk_bytes}, 1088, false, "stamp mismatch"},
        answer_case{"repeated chunk",
                    {{}, 1, 9, 0, 1024, 2500, chunk_bytes},
                    1088,
                    false,
                    "token mismatch"},
        answer_case{
            "chunk ahead", {{}, 1, 9, 2048, 452, 2500, chunk_bytes}, 1088, false, "token mismatch"},
        answer_case{"chunk length 0",
                    {{}, 1, 9, 1024, 0, 2500, chunk_bytes},
                    1088,
                    false,
                    "wrong chunk size"},
        answer_case{"chunk length 1025",
                    {{}, 1, 9, 1024, 1025, 2500, chunk_bytes},
                    1088,
                    false,
                    "wrong chunk size"},
        answer_case{"chunk beyond the datagram",
                    {{}, 1, 9, 1024, 1024, 2500, chunk_bytes},
                    600,
                    false,
                    "wrong chunk size"},
        answer_case{
            "total 0", {{}, 1, 9, 1024, 1024, 0, chunk_bytes}, 1088, false, "wrong total size"},
        answer_case{"total changed",
                    {{}, 1, 9, 1024, 1024, 3000, chunk_bytes},
                    1088,
                    false,
                    "wrong total size"},
        answer_case{"total above the limit",
                    {{}, 1, 9, 1024, 1024, 65537, chunk_bytes},
                    1088,
                    false,
                    "wrong total size"},
        answer_case{"key 2", {{}, 2, 9, 1024, 1024, 2500, chunk_bytes}, 1088, false, nullptr},
        answer_case{
            "cut before its data", {{}, 1, 9, 1024, 1024, 2500, chunk_bytes}, 63, false, nullptr}),
    [](const auto &test) { return tb_test::case_name(test.param.what); });

// With a total of 1500, a chunk of 1000 at token 1024 would end at 2024, past the total, so it is
// logged as a wrong token size and the handler never runs.
TEST_F(ManifestTransferTest, EndBeyondTheTotalIsAWrongTokenSize) {
    tb_manifest_add_handler(tb_test::handler_log::record, &updates, tb_id_broadcast(),
                            tb_manifest_key_update);
    announce_update(4);
    receive(tb_test::manifest_answer(tb_device_own_id(), peer,
                                     {remote, 1, 4, 0, 1024, 1500, chunk_bytes}));
    (void)take();
    receive(tb_test::manifest_answer(tb_device_own_id(), peer,
                                     {remote, 1, 4, 1024, 1000, 1500, chunk_bytes}));
    EXPECT_TRUE(take_sent().logged("handle_manifest_answer:wrong token size"));
    EXPECT_TRUE(updates.calls.empty());
}

// Four bytes with no NUL, where chunk equals total, form a complete but unterminated document. It
// is refused, and the earlier "{}" stays.
TEST_F(ManifestTransferTest, UnterminatedDocumentIsRefused) {
    tb_manifest_add_handler(tb_test::handler_log::record, &updates, tb_id_broadcast(),
                            tb_manifest_key_update);
    receive_good_document("{}", 1);
    announce_update(2);
    receive(tb_test::manifest_answer(tb_device_own_id(), peer, {remote, 1, 2, 0, 4, 4, "{}}}"}));
    EXPECT_TRUE(take_sent().logged("document not terminated"));
    EXPECT_EQ(updates.calls.size(), 1u);
    EXPECT_EQ(update_text(remote), "{}");
}

// An answer that arrives after the stamp-6 fetch has completed matches no live transfer. It causes
// no log line and no request, and the stored document stays.
TEST_F(ManifestTransferTest, StrayChunksWithoutAFetchAreIgnored) {
    tb_manifest_add_handler(tb_test::handler_log::record, &updates, tb_id_broadcast(),
                            tb_manifest_key_update);
    receive_good_document("{\"kept\":1}", 6);
    const std::string doc = std::string("{}") + std::string(1, '\0');
    receive(tb_test::manifest_answer(tb_device_own_id(), peer, {remote, 1, 6, 0, 3, 3, doc}));
    EXPECT_TRUE(take_sent().all.empty());
    EXPECT_EQ(updates.calls.size(), 1u);
    EXPECT_EQ(update_text(remote), "{\"kept\":1}");
}

// The size limit set for a service decides which totals are accepted. A total of 150000 is fine
// under a limit of 200000, and the fetch asks for the next chunk.
TEST_F(ManifestTransferTest, LimitOfTheServiceBoundsTheTotal) {
    tb_manifest_add_handler(tb_test::handler_log::record, &updates, tb_id_broadcast(),
                            tb_manifest_key_update);
    EXPECT_EQ(tb_manifest_get_limit(remote), tb_manifest_default_limit);
    tb_manifest_set_limit(remote, 200000);
    announce_update(3);
    (void)take();
    receive(tb_test::manifest_answer(tb_device_own_id(), peer,
                                     {remote, 1, 3, 0, 1024, 150000, chunk_bytes}));
    const sent_packets sent = take_sent();
    EXPECT_FALSE(sent.logged("wrong total size"));
    EXPECT_EQ(sent.with(tb_op_manifest_request).size(), 1u);
    // A value above the maximum is clamped to `tb_manifest_max_limit`.
    tb_manifest_set_limit(remote, 0xFFFFFFFF);
    EXPECT_EQ(tb_manifest_get_limit(remote), tb_manifest_max_limit);
    // Zero sets the limit back to `tb_manifest_default_limit`.
    tb_manifest_set_limit(remote, 0);
    EXPECT_EQ(tb_manifest_get_limit(remote), tb_manifest_default_limit);
}

} // namespace
