#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "core/tb_start.hpp"
#include "net/manifest_fixture.hpp"
#include "server/manifest.hpp"
#include "server/manifest_mask.hpp"
#include "server/manifest_server.hpp"
#include "server/manifest_watcher.hpp"
#include "server/manifest_writer.hpp"
#include "test_lock.hpp"

namespace {

namespace fs = std::filesystem;
using tb_test::sent_packets;

void commit_handler(void *context, tb_id) {
    auto &object = *static_cast<manifest_object *>(context);
    manifest_load(object);
    manifest_save(object, false);
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string("<missing>");
}

void write_plain(const fs::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The store with its watcher thread in a temporary directory. The test
// holds tamber_mutex except while it waits, as the system thread would.
class ManifestServerTest : public tb_test::ManifestFixture {
  protected:
    fs::path dir;
    manifest_object object;
    tb_id user{};
    sent_packets seen;

    void SetUp() override {
        ManifestFixture::SetUp();
        std::string pattern = (fs::temp_directory_path() / "tb-manifest-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        manifest_server_start(dir.string());
        tb_test::unlocked unlock;
        manifest_server_run();
    }

    void TearDown() override {
        {
            tb_test::unlocked unlock;
            manifest_server_stop();
        }
        ManifestFixture::TearDown();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    fs::path file_of(tb_id id) const { return dir / (tb_id_text(id) + ".kst"); }
    fs::path service_list() const { return dir / "FFFFFFFFFFFFFF.kst"; }

    void start_user() {
        user = tb_service_register_class(tb_class_user, "user");
        manifest_init(object, user, "SYN.00", "User %02i", 0);
        tb_manifest_add_handler(commit_handler, &object, user, tb_manifest_key_commit);
    }

    // A user whose defaults the store has written, with the writes' echoes
    // settled.
    bool start_stored_user() {
        start_user();
        manifest_server_load(user);
        if (!wait_until([&] { return fs::exists(file_of(user)); }))
            return false;
        settle(10);
        return true;
    }

    std::string member_text() const {
        const auto text = json_get_string(object.setup, "x");
        return text ? std::string(*text) : std::string("<missing>");
    }

    std::string name_in_registry() const {
        return std::string(tb_text(tb_service_get_data(user)->name));
    }

    // Lets the watcher run between ticks until done() holds (5 s at most).
    bool wait_until(const std::function<bool()> &done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            if (done())
                return true;
            {
                tb_test::unlocked unlock;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            seen.append(pump(3));
        }
        return done();
    }

    // Ticks enough for fetches through loopback, and gives the watcher time
    // for what those writes cause.
    void settle(int rounds = 60) {
        for (int i = 0; i < rounds; ++i) {
            {
                tb_test::unlocked unlock;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            seen.append(pump(6));
        }
    }

    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        for (const auto &entry : fs::directory_iterator(dir))
            out.push_back(entry.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ManifestServerTest, HelperFileNamesDoNotReadAsIds) {
    EXPECT_TRUE(tb_id_is_unknown(tb_id_sscan(manifest_writer_temp_prefix)));
    EXPECT_TRUE(tb_id_is_unknown(tb_id_sscan(manifest_server_backup_prefix)));
    EXPECT_EQ(manifest_server_path(tb_id_broadcast()), (dir / "FFFFFFFFFFFFFF.kst").string());
}

TEST_F(ManifestServerTest, WriteFileReplacesAtomicallyWithPermissions) {
    const fs::path path = dir / "U0000000000011.kst";
    write_plain(path, "old content that is longer");
    ASSERT_TRUE(manifest_writer_write_file(path.string(), "new"));
    EXPECT_EQ(read_file(path), "new");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    EXPECT_EQ(files(), std::vector<fs::path>{"U0000000000011.kst"}) << "no temporary file is left";
    EXPECT_FALSE(manifest_writer_write_file((dir / "missing" / "x.kst").string(), "x"));
}

// The writer thread: reads see what is queued, the newest text of a file
// wins, a stop writes everything queued, and a file that cannot be written
// is reported by the next tick.
TEST_F(ManifestServerTest, QueuedFilesAreReadBackWrittenInOrderAndFlushedAtStop) {
    const fs::path path = dir / "U0000000000011.kst";
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(
            manifest_writer_queue(path.string(), "v" + std::to_string(i), manifest_write::copy));
    const manifest_file queued = manifest_writer_read(path.string());
    EXPECT_TRUE(queued.queued);
    EXPECT_EQ(queued.text, "v199") << "a read sees the newest queued text before it is on disk";
    const fs::path other = dir / "U0000000000012.kst";
    ASSERT_TRUE(manifest_writer_queue(other.string(), "other", manifest_write::copy));

    {
        tb_test::unlocked unlock;
        manifest_server_stop();
    }
    EXPECT_EQ(read_file(path), "v199");
    EXPECT_EQ(read_file(other), "other");
    EXPECT_EQ(files(), (std::vector<fs::path>{"U0000000000011.kst", "U0000000000012.kst"}));

    // Without the writer thread a file is written at once.
    ASSERT_TRUE(manifest_writer_queue(path.string(), "direct", manifest_write::copy));
    EXPECT_EQ(read_file(path), "direct");
    tb_test::unlocked unlock;
    manifest_server_run();
}

TEST_F(ManifestServerTest, FileThatCannotBeWrittenIsReported) {
    const fs::path path = dir / "missing" / "U0000000000011.kst";
    ASSERT_TRUE(manifest_writer_queue(path.string(), "x", manifest_write::copy));
    manifest_writer_flush();
    seen.append(pump(2));
    EXPECT_TRUE(seen.logged("manifest_server:cannot write U0000000000011.kst"));
    EXPECT_EQ(manifest_writer_read(path.string()).status, manifest_file_status::missing)
        << "nothing is pretended to be there";
}

TEST_F(ManifestServerTest, LocalServiceWithoutFileGetsItsDefaultsStored) {
    start_user();
    manifest_server_load(user);
    ASSERT_TRUE(
        wait_until([&] { return fs::exists(file_of(user)) && fs::exists(service_list()); }));
    settle(10);
    EXPECT_EQ(read_file(file_of(user)), json_encode(object.document.get()));
    EXPECT_TRUE(seen.with(tb_op_manifest_commit).empty())
        << "the store's own writes commit nothing";

    const std::string list = read_file(service_list());
    const auto &update = tb_service_get_data(user)->manifest.transfer[tb_manifest_key_update];
    std::array<char, 9> stamp{};
    std::snprintf(stamp.data(), stamp.size(), "%08X", update.received_stamp);
    EXPECT_EQ(list, "{\"service_list\":[{\"id\":\"" + tb_id_text(user) +
                        "\",\"type\":\"SYN.00.user\",\"alert\":\"\","
                        "\"stamp\":\"" +
                        stamp.data() + "\"}]}");
}

TEST_F(ManifestServerTest, StoredManifestIsLoaded) {
    start_user();
    write_plain(file_of(user), "{\"service\":{\"name\":\"Kitchen\"},\"setup\":{\"keep\":\"me\"}}");
    manifest_server_load(user);
    EXPECT_EQ(name_in_registry(), "Kitchen");
    ASSERT_TRUE(wait_until(
        [&] { return read_file(file_of(user)).find("SYN.00.user") != std::string::npos; }));
    const std::string stored = read_file(file_of(user));
    EXPECT_NE(stored.find("\"keep\":\"me\""), std::string::npos);
    EXPECT_NE(stored.find("\"name\":\"Kitchen\""), std::string::npos);
}

TEST_F(ManifestServerTest, UnparsableStoredManifestIsKeptAsBackup) {
    start_user();
    const std::string broken = "{\"service\":{\"name\":\"Kitchen\"";
    write_plain(file_of(user), broken);
    seen.append(take_sent());
    manifest_server_load(user);
    seen.append(take_sent());
    EXPECT_EQ(name_in_registry(), "User 01");

    fs::path backup;
    for (const auto &name : files())
        if (name.string().rfind(std::string(manifest_server_backup_prefix) + tb_id_text(user), 0) ==
            0)
            backup = name;
    ASSERT_FALSE(backup.empty()) << "backup beside the store's files";
    EXPECT_EQ(read_file(dir / backup), broken);
    EXPECT_TRUE(seen.logged("manifest_server_load:unparsable manifest kept as " + backup.string()));

    ASSERT_TRUE(
        wait_until([&] { return read_file(file_of(user)).find("User 01") != std::string::npos; }));
    settle(10);
    EXPECT_EQ(read_file(dir / backup), broken) << "the backup is left alone";
}

TEST_F(ManifestServerTest, EditedFileIsCommittedAndTheAcceptedVersionWritten) {
    ASSERT_TRUE(start_stored_user());
    seen = {};

    // An editor writes a changed document (without type and limit).
    write_plain(file_of(user), "{\"service\":{\"name\":\"Bath\"},\"setup\":{\"x\":\"1\"}}");
    ASSERT_TRUE(wait_until([&] { return name_in_registry() == "Bath"; }));
    ASSERT_TRUE(wait_until([&] {
        const std::string stored = read_file(file_of(user));
        return stored.find("\"name\":\"Bath\"") != std::string::npos &&
               stored.find("SYN.00.user") != std::string::npos;
    }));
    EXPECT_EQ(member_text(), "1");
    EXPECT_EQ(seen.with(tb_op_manifest_commit).size(), 1u);
}

TEST_F(ManifestServerTest, UnparsableEditIsKeptAndTheLastVersionRestored) {
    start_user();
    write_plain(file_of(user), "{\"service\":{\"name\":\"Kitchen\"}}");
    manifest_server_load(user);
    ASSERT_TRUE(wait_until(
        [&] { return read_file(file_of(user)).find("SYN.00.user") != std::string::npos; }));
    settle(10);
    const std::string good = read_file(file_of(user));
    seen = {};

    write_plain(file_of(user), "{\"service\":");
    ASSERT_TRUE(wait_until([&] { return read_file(file_of(user)) == good; }));
    settle(10);
    EXPECT_EQ(name_in_registry(), "Kitchen") << "the service keeps its configuration";
    EXPECT_TRUE(seen.with(tb_op_manifest_commit).empty());
    EXPECT_TRUE(seen.logged("commit_manifest:unparsable manifest kept as " +
                            std::string(manifest_server_backup_prefix) + tb_id_text(user)));
}

TEST_F(ManifestServerTest, DeletedFilesAreWrittenAgain) {
    start_user();
    manifest_server_load(user);
    ASSERT_TRUE(
        wait_until([&] { return fs::exists(file_of(user)) && fs::exists(service_list()); }));
    settle(10);
    const std::string stored = read_file(file_of(user));
    const std::string list = read_file(service_list());

    fs::remove(file_of(user));
    ASSERT_TRUE(wait_until([&] { return fs::exists(file_of(user)); }));
    EXPECT_EQ(read_file(file_of(user)), stored);

    fs::remove(service_list());
    ASSERT_TRUE(wait_until([&] { return fs::exists(service_list()); }));
    EXPECT_EQ(read_file(service_list()), list);
}

TEST_F(ManifestServerTest, FilesThatAreNoIdAreIgnored) {
    ASSERT_TRUE(start_stored_user());
    seen = {};
    write_plain(dir / "tmp.kst", "{\"service\":{\"name\":\"Nobody\"}}");
    fs::remove(dir / "tmp.kst");
    settle(30);
    EXPECT_TRUE(seen.with(tb_op_manifest_commit).empty());
    EXPECT_EQ(name_in_registry(), "User 01");
}

TEST_F(ManifestServerTest, RemoteManifestsAreStoredAndListedEscaped) {
    const tb_id peer = tb_test::peer_device();
    const tb_id room = tb_test::peer_service_id(tb_class_room, 0);
    const tb_id quiet = tb_test::peer_service_id(tb_class_room, 1);
    tb_test::list_peer_services(peer, {room, quiet});
    tb_service_record *record = tb_service_get_data(room);
    ASSERT_NE(record, nullptr);
    tb_copy_text(record->type, "AMP.\"7\\");
    tb_copy_text(record->flag, "100000000000000");

    receive(tb_test::manifest_announce(tb_op_manifest_update, tb_id_broadcast(), peer, room, 0xAB));
    const std::string doc = std::string("{\"service\":{\"name\":\"Hall\"}}") + std::string(1, '\0');
    receive(tb_test::manifest_answer(tb_device_own_id(), peer,
                                     {room, 1, 0xAB, 0, static_cast<std::uint32_t>(doc.size()),
                                      static_cast<std::uint32_t>(doc.size()), doc}));
    manifest_writer_flush();
    EXPECT_EQ(read_file(file_of(room)), "{\"service\":{\"name\":\"Hall\"}}");
    ASSERT_TRUE(wait_until([&] { return fs::exists(service_list()); }));

    const JsonPtr list = json_decode(read_file(service_list()));
    ASSERT_TRUE(list) << "valid JSON although a type holds a quote";
    const JsonNode *entries = json_find_member(list.get(), "service_list");
    ASSERT_NE(json_find_element(entries, 1), nullptr);
    const JsonNode *first = json_find_element(entries, 0);
    EXPECT_EQ(*json_get_string(first, "type"), "AMP.\"7\\");
    EXPECT_EQ(*json_get_string(first, "alert"), "*");
    EXPECT_EQ(*json_get_string(first, "stamp"), "000000AB");
    EXPECT_EQ(*json_get_string(json_find_element(entries, 1), "stamp"), "00000000");
}

TEST_F(ManifestServerTest, ServiceListFollowsAddedServicesAndFlags) {
    save_service_list();
    manifest_writer_flush();
    EXPECT_EQ(read_file(service_list()), "{\"service_list\":[]}");
    const tb_id id = tb_service_register_class(tb_class_proxy, "proxy");
    seen.append(pump(150));
    manifest_writer_flush();
    EXPECT_NE(read_file(service_list()).find(tb_id_text(id)), std::string::npos);
    tb_service_set_flag(id, 0, true);
    seen.append(pump(150));
    manifest_writer_flush();
    EXPECT_NE(read_file(service_list()).find("\"alert\":\"*\""), std::string::npos);
}

TEST_F(ManifestServerTest, LoadManifestRefusesWhatCannotBeADocument) {
    const tb_id id = tb_service_make_id(tb_class_user, 3);
    std::string text = "x";
    EXPECT_FALSE(load_manifest(id, text));
    EXPECT_TRUE(text.empty());
    fs::create_directory(file_of(id));
    EXPECT_FALSE(load_manifest(id, text)) << "a directory is no file";
    fs::remove(file_of(id));
    write_plain(file_of(id), "");
    EXPECT_TRUE(load_manifest(id, text));
    EXPECT_TRUE(text.empty());
    fs::resize_file(file_of(id), tb_manifest_max_limit);
    EXPECT_FALSE(load_manifest(id, text)) << "larger than any transfer";
}

// An editor writes the file while the owner publishes a change of its own,
// which the store queues for the same file: the edit must reach the owner
// and must not be replaced by a version that does not know it.
TEST_F(ManifestServerTest, OutsideEditWhileAStoreWriteIsQueuedIsCommitted) {
    ASSERT_TRUE(start_stored_user());
    seen = {};

    // The test holds tamber_mutex, so the watcher cannot hand the edit on
    // before the owner's new version has been fetched and its write is done.
    write_plain(file_of(user), "{\"service\":{\"name\":\"Bath\"},\"setup\":{\"x\":\"1\"}}");
    tb_service_set_name(user, "Hall");
    seen.append(pump(300));
    std::string_view published;
    ASSERT_TRUE(tb_manifest_read_update(user, published));
    ASSERT_NE(published.find("Hall"), std::string_view::npos);
    manifest_writer_flush();

    ASSERT_TRUE(wait_until([&] { return name_in_registry() == "Bath"; }));
    EXPECT_EQ(member_text(), "1");
    ASSERT_TRUE(wait_until([&] {
        const std::string stored = read_file(file_of(user));
        return stored.find("\"name\":\"Bath\"") != std::string::npos &&
               stored.find("SYN.00.user") != std::string::npos;
    })) << read_file(file_of(user));
    EXPECT_EQ(seen.with(tb_op_manifest_commit).size(), 1u);
}

// The store's own change for an owner (the start-up mask adaptation) is
// committed like an edit, and the owner's answer stored.
TEST_F(ManifestServerTest, MaskAdaptationReachesTheOwner) {
    start_user();
    manifest_server_load(user);
    ASSERT_TRUE(wait_until(
        [&] { return read_file(file_of(user)).find("SYN.00.user") != std::string::npos; }));
    settle(10);
    const std::string saved = tb_start_config().manifest;
    tb_start_config().manifest = dir.string();
    update_manifest_mask(12);
    tb_start_config().manifest = saved;

    const std::string mask = "1" + std::string(11, '0');
    ASSERT_TRUE(wait_until([&] { return tb_text(tb_service_get_data(user)->mask) == mask; }));
    ASSERT_TRUE(wait_until([&] {
        const std::string stored = read_file(file_of(user));
        return stored.find("\"mask\":\"" + mask + "\"") != std::string::npos &&
               stored.find("SYN.00.user") != std::string::npos;
    }));
}

// What is in the directory when watching begins is the store's own, from
// its last run: replaced by what the owners publish, never committed to
// them. A file there that cannot be read is kept aside all the same.
TEST_F(ManifestServerTest, FilesFoundAtStartAreTheStoresOwn) {
    const tb_id peer = tb_test::peer_device();
    const tb_id room = tb_test::peer_service_id(tb_class_room, 0);
    const tb_id gone = tb_test::peer_service_id(tb_class_room, 1);
    {
        tb_test::unlocked unlock;
        manifest_server_stop();
    }
    write_plain(file_of(room), "{\"service\":{\"name\":\"Old\"}}");
    write_plain(file_of(gone), "{}");
    fs::resize_file(file_of(gone), tb_manifest_max_limit);
    {
        tb_test::unlocked unlock;
        manifest_server_run();
    }
    tb_test::list_peer_services(peer, {room});
    receive(tb_test::manifest_announce(tb_op_manifest_update, tb_id_broadcast(), peer, room, 0xAB));
    const std::string doc = std::string("{\"service\":{\"name\":\"Hall\"}}") + std::string(1, '\0');
    receive(tb_test::manifest_answer(tb_device_own_id(), peer,
                                     {room, 1, 0xAB, 0, static_cast<std::uint32_t>(doc.size()),
                                      static_cast<std::uint32_t>(doc.size()), doc}));
    manifest_writer_flush();
    EXPECT_EQ(read_file(file_of(room)), "{\"service\":{\"name\":\"Hall\"}}");
    ASSERT_TRUE(wait_until([&] { return !fs::exists(file_of(gone)); }));
    settle(40);
    EXPECT_TRUE(seen.with(tb_op_manifest_commit).empty());
    EXPECT_TRUE(seen.logged("oversized manifest kept as " +
                            std::string(manifest_server_backup_prefix) + tb_id_text(gone)));
}

// One read of inotify events, as the kernel lays them out.
class WatcherEvents {
  public:
    WatcherEvents &add(std::uint32_t mask, std::string_view name) {
        inotify_event event{};
        event.mask = mask;
        // The name with its NUL, padded as the kernel pads it.
        event.len = name.empty() ? 0 : static_cast<std::uint32_t>((name.size() + 16) / 16 * 16);
        const char *head = reinterpret_cast<const char *>(&event);
        bytes.insert(bytes.end(), head, head + sizeof event);
        std::string field(event.len, '\0');
        field.replace(0, name.size(), name);
        bytes.insert(bytes.end(), field.begin(), field.end());
        return *this;
    }
    std::vector<char> bytes;
};

TEST(ManifestWatcherCollect, NamesEachFileOnceAndLeavesHelperFilesOut) {
    const std::string user = tb_id_text(tb_service_make_id(tb_class_user, 0));
    const std::string room = tb_id_text(tb_service_make_id(tb_class_room, 2));
    const std::string temp = std::string(manifest_writer_temp_prefix) + "-a1b2c3";
    const WatcherEvents events = WatcherEvents()
                                     .add(IN_CLOSE_WRITE, temp)
                                     .add(IN_MOVED_FROM, temp)
                                     .add(IN_MOVED_TO, room + ".kst")
                                     .add(IN_CLOSE_WRITE, user + ".kst")
                                     .add(IN_OPEN, "R0200000000019.kst")
                                     .add(IN_CLOSE_WRITE, "tmp.kst")
                                     .add(IN_DELETE, room + ".kst")
                                     .add(IN_CLOSE_WRITE, user + ".kst.swp");
    const struct {
        const char *what;
        std::size_t bytes;
        std::vector<std::string> ids;
    } cases[] = {
        {"whole read", events.bytes.size(), {room, user}},
        {"cut inside the fourth event", 3 * 48 + 20, {room}},
        {"nothing", 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        manifest_watch_batch batch;
        manifest_watcher_collect(std::span(events.bytes.data(), c.bytes), batch);
        std::vector<std::string> ids;
        for (const tb_id id : batch.ids)
            ids.push_back(tb_id_text(id));
        EXPECT_EQ(ids, c.ids);
        EXPECT_FALSE(batch.overflow);
    }
    manifest_watch_batch batch;
    const WatcherEvents lost = WatcherEvents().add(IN_Q_OVERFLOW, "");
    manifest_watcher_collect(lost.bytes, batch);
    EXPECT_TRUE(batch.overflow) << "lost events mean a look at every file";
}

// A restart stores hundreds of manifests, each write with three events, two
// of them for its temporary file: an edit among them is handed on without
// waiting behind them, and each file is looked at once per read of events.
TEST_F(ManifestServerTest, OutsideEditAmongManyStoreWritesIsCommitted) {
    ASSERT_TRUE(start_stored_user());
    const std::uint64_t handled = manifest_watcher_handled();

    // The watcher waits for tamber_mutex (which the test holds) at this edit,
    // so that the events of what follows pile up: 30 rounds of writes of 10
    // files, 900 events, then the edit of the user's file.
    write_plain(file_of(tb_test::peer_service_id(tb_class_room, 0)), "{}");
    for (int round = 0; round < 30; ++round) {
        for (std::uint8_t index = 0; index < 10; ++index) {
            const tb_id room =
                tb_test::peer_service_id(tb_class_room, index, tb_test::peer_device(0x50));
            ASSERT_TRUE(manifest_writer_queue(file_of(room).string(),
                                              "{\"round\":" + std::to_string(round) + "}",
                                              manifest_write::copy));
        }
        manifest_writer_flush();
    }
    write_plain(file_of(user), "{\"service\":{\"name\":\"Bath\"}}");

    ASSERT_TRUE(wait_until([&] { return name_in_registry() == "Bath"; }));
    // At most four reads of events (one before the pile-up, three of it),
    // each file once per read; then the owner's new version of the user's
    // file and the service list. One look per event would be over 900.
    EXPECT_LE(manifest_watcher_handled() - handled, 4u * 11u + 2u);
}

// Stored files that cannot be documents at all, found at start or written
// by an editor: kept aside like unparsable ones, never replaced unseen.
struct unusable_case {
    const char *name;
    const char *what; // as the log names it
    std::function<void(const fs::path &)> make;
};

void PrintTo(const unusable_case &c, std::ostream *out) {
    *out << c.name;
}

class UnusableManifestTest : public ManifestServerTest,
                             public ::testing::WithParamInterface<unusable_case> {
  protected:
    fs::path backup_of(tb_id id) const {
        for (const auto &name : files())
            if (name.string().rfind(std::string(manifest_server_backup_prefix) + tb_id_text(id),
                                    0) == 0)
                return name;
        return {};
    }
};

TEST_P(UnusableManifestTest, FoundAtLoadIsKeptAsBackup) {
    start_user();
    GetParam().make(file_of(user));
    manifest_server_load(user);
    seen.append(take_sent());
    EXPECT_EQ(name_in_registry(), "User 01");
    const fs::path backup = backup_of(user);
    ASSERT_FALSE(backup.empty());
    EXPECT_TRUE(seen.logged("manifest_server_load:" + std::string(GetParam().what) + " kept as " +
                            backup.string()));
    ASSERT_TRUE(
        wait_until([&] { return read_file(file_of(user)).find("User 01") != std::string::npos; }));
}

TEST_P(UnusableManifestTest, WrittenByAnEditorIsKeptAndTheLastVersionRestored) {
    start_user();
    manifest_server_load(user);
    ASSERT_TRUE(wait_until(
        [&] { return read_file(file_of(user)).find("SYN.00.user") != std::string::npos; }));
    settle(10);
    const std::string good = read_file(file_of(user));
    seen = {};

    fs::remove(file_of(user));
    GetParam().make(file_of(user));
    ASSERT_TRUE(
        wait_until([&] { return !backup_of(user).empty() && read_file(file_of(user)) == good; }));
    EXPECT_TRUE(seen.logged("commit_manifest:" + std::string(GetParam().what) + " kept as " +
                            backup_of(user).string()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableManifestTest,
    ::testing::Values(unusable_case{"OverTheSizeLimit", "oversized manifest",
                                    [](const fs::path &path) {
                                        write_plain(path, "{}");
                                        fs::resize_file(path, tb_manifest_max_limit);
                                    }},
                      unusable_case{"NotARegularFile", "unreadable manifest",
                                    [](const fs::path &path) { fs::create_directory(path); }}),
    [](const ::testing::TestParamInfo<unusable_case> &c) { return std::string(c.param.name); });

} // namespace
