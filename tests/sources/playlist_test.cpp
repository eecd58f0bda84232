// The playlist as the radio list uses it: actions from a console, the
// player's reports, the list as status records and lists read from
// manifests of any shape.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "core/charset.hpp"
#include "sources/source_fixture.hpp"

namespace {

namespace fs = std::filesystem;

// Urls that open nothing: the decoder fails at once, without a network.
const std::vector<tb_test::list_entry> three = {
    {"A", "/nonexistent/tamber-a.mp3", "a.png"},
    {"B", "/nonexistent/tamber-b.mp3", "b.png"},
    {"C", "/nonexistent/tamber-c.mp3", "c.png"},
};

// Fixture over the radio stream's playlist; playing_url reads the url the player currently holds.
class PlaylistTest : public tb_test::SourceFixture {
  protected:
    playlist &radio() { return list_of(radio_stream); }
    std::string playing_url() { return std::string(tb_text(src->player->track.url)); }
};

// Indexes count from 0 and play numbers from 1, so next after play:3 wraps to 0 and previous after
// play:1 to 2. With nothing chosen (index -1), previous takes the last entry and next the first.
TEST_F(PlaylistTest, StepsWrapAroundTheList) {
    const struct {
        const char *start; // nullptr: nothing chosen yet
        const char *step;
        int index;
    } cases[] = {
        {"play:3", "next", 0},     {"play:1", "previous", 2}, {"play:2", "next", 2},
        {"play:2", "previous", 0}, {nullptr, "previous", 2},  {nullptr, "next", 0},
    };
    for (const auto &c : cases) {
        commit_stations(three);
        // Each case starts from index -1, the state the nullptr cases test.
        radio().index = -1;
        EXPECT_EQ(answer(act("stream:radio")), "ok");
        if (c.start) {
            EXPECT_EQ(answer(act(c.start)), "ok");
        }
        EXPECT_EQ(answer(act(c.step)), "ok") << c.step;
        EXPECT_EQ(radio().index, c.index) << (c.start ? c.start : "-") << " " << c.step;
        EXPECT_EQ(playing_url(), three[static_cast<std::size_t>(c.index)].url);
    }
}

// Numbers past either end, zero, negative or not numeric are refused with the same error and leave
// index 1; play without a number answers ok and goes to index 0.
TEST_F(PlaylistTest, PlayChecksItsNumber) {
    commit_stations({three[0], three[1]});
    act("stream:radio");
    act("play:2");
    const struct {
        const char *action;
        const char *reply;
        int index;
    } cases[] = {
        {"play:3", "error:number out of range", 1},
        {"play:0", "error:number out of range", 1},
        {"play:-1", "error:number out of range", 1},
        {"play:x", "error:number out of range", 1},
        {"play:1", "ok", 0},
        {"play:2", "ok", 1},
        {"play", "ok", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(answer(act(c.action)), c.reply) << c.action;
        EXPECT_EQ(radio().index, c.index) << c.action;
    }
}

// With no entries play warns, while next and previous answer ok; nothing is chosen and the player
// has no url.
TEST_F(PlaylistTest, AnEmptyListWarnsOnPlayAndStepsQuietly) {
    commit_stations({});
    act("stream:radio");
    EXPECT_EQ(answer(act("play")), "warning:playlist is empty");
    EXPECT_EQ(answer(act("next")), "ok");
    EXPECT_EQ(answer(act("previous")), "ok");
    EXPECT_EQ(radio().index, -1);
    EXPECT_EQ(playing_url(), "");
}

TEST_F(PlaylistTest, AnEntryThatCannotBeOpenedShowsTrackNotFoundAndStays) {
    commit_stations(three);
    act("stream:radio");
    act("play:2");
    // wait_for polls until the player reports the failed open; the url and index stay on the
    // second entry.
    ASSERT_TRUE(wait_for([&] { return tb_text(src->player->track.info) == "Track not found"; }));
    EXPECT_EQ(tb_text(src->player->decoder_status), "");
    EXPECT_EQ(radio().index, 1);
    EXPECT_EQ(playing_url(), three[1].url) << "no automatic skip";
}

TEST_F(PlaylistTest, PowerOnStartsTheFirstEntryThenReplaysTheCurrentOne) {
    commit_stations(three);
    act("stream:radio");
    // Power on with no entry chosen starts index 0; after play:3 and a stop it replays index 2.
    playlist_player_callback_proc(&radio(), player_reason_power_on);
    EXPECT_EQ(radio().index, 0);
    EXPECT_EQ(playing_url(), three[0].url);
    act("play:3");
    player_stop(*src->player);
    playlist_player_callback_proc(&radio(), player_reason_power_on);
    EXPECT_EQ(radio().index, 2);
    EXPECT_EQ(playing_url(), three[2].url);
}

// The ffmpeg version check runs once; its result is kept in a static for later calls.
bool have_ffmpeg_tool() {
    static const bool present = std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0;
    return present;
}

// Two short generated sine files let the last entry end on its own, after which playback continues
// at index 0.
TEST_F(PlaylistTest, TheEndOfTheLastEntryGoesOnWithTheFirst) {
    if (!have_ffmpeg_tool())
        GTEST_SKIP() << "no ffmpeg tool";
    const fs::path dir =
        fs::temp_directory_path() / ("tamber-playlist-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::vector<tb_test::list_entry> files;
    for (const char *name : {"one", "two"}) {
        const std::string path = (dir / (std::string(name) + ".wav")).string();
        // The path is quoted for the shell, and ffmpeg reads its input from /dev/null.
        const std::string command = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                                    "sine=frequency=440:sample_rate=44100:duration=0.2 '" +
                                    path + "' </dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        files.push_back({name, path, ""});
    }
    commit_stations(files);
    act("stream:radio");
    act("play:2");
    EXPECT_TRUE(wait_for([&] { return radio().index == 0 && playing_url() == files[0].url; }));
    fs::remove_all(dir);
}

// Http and https covers go out as they are; other covers are resolved like favourite covers and
// put after base. Colons in values are escaped with a backslash.
TEST_F(PlaylistTest, TheListIsPublishedWithCoversClientsCanFetch) {
    commit_favorites({{"Full", "/n/1", "https://cdn.example/x.png"},
                      {"Plain", "/n/2", "http://cdn.example/y.png"},
                      {"Named", "/n/3", "srf1.png"},
                      {"None", "/n/4", ""}});
    const auto sent = act("favorite:list");
    EXPECT_EQ(answer(sent), "ok");
    const std::string base = "http\\://10.213.0.1/tamber/";
    const std::vector<std::string> expected = {
        "favorite:list:count=4",
        "favorite:list:index=1:name=Full:cover=https\\://cdn.example/x.png",
        "favorite:list:index=2:name=Plain:cover=http\\://cdn.example/y.png",
        "favorite:list:index=3:name=Named:cover=" + base + "coverart/radio/srf1.png",
        "favorite:list:index=4:name=None:cover=" + base + "pictures/favorites.png",
    };
    std::vector<std::string> lists;
    for (const auto &line : statuses(sent))
        if (line.starts_with("favorite:list"))
            lists.push_back(line);
    EXPECT_EQ(lists, expected);
}

// A station list that is an object, a text or absent gives the 42 built-in stations. The malformed
// array yields 2 entries, and the 300-entry list is cut to playlist_capacity with S0 still first.
TEST_F(PlaylistTest, StoredListsOfAnyShapeGiveTheirValidEntries) {
    std::string huge = "[";
    for (int i = 0; i < 300; ++i)
        huge += (i ? "," : "") + std::string(R"({"name":"S)") + std::to_string(i) +
                R"(","url":"/n/)" + std::to_string(i) + "\"}";
    huge += "]";
    const struct {
        const char *what;
        std::string station_list; // the member's value; empty: no member
        int count;
        std::string first;
    } cases[] = {
        {"wrong entries",
         R"([1,"x",null,{"name":5,"url":"/n/a"},{"name":"no url"},)"
         R"({"name":"B","url":7},{"name":"C","url":"/n/c","cover":[1]},)"
         R"({"name":"D","url":""}])",
         2, ""},
        {"an object", R"({"name":"A","url":"/n/a"})", 42, "SRF 1"},
        {"a text", R"("stations")", 42, "SRF 1"},
        {"no member", "", 42, "SRF 1"},
        {"huge", huge, playlist_capacity, "S0"},
    };
    for (const auto &c : cases) {
        const std::string member =
            c.station_list.empty() ? "" : R"("station_list":)" + c.station_list;
        commit(R"({"setup":{"radio":{)" + member + "}}}");
        EXPECT_EQ(radio().count, c.count) << c.what;
        EXPECT_EQ(std::string(radio().tracks[0].name), c.first) << c.what;
    }
    // Entries passed over stay in the manifest.
    commit(R"({"setup":{"radio":{"station_list":[7,{"name":"C","url":"/n/c","cover":[1]}]}}})");
    // C's cover is an array, so it gets the radio picture.
    EXPECT_EQ(radio().tracks[0].cover, "pictures/radio.png");
    const JsonPtr doc = published();
    const JsonNode *stored = json_find_member(
        json_find_member(json_find_member(doc.get(), "setup"), "radio"), "station_list");
    EXPECT_EQ(json_encode(stored), R"([7,{"name":"C","url":"/n/c","cover":[1]}])");
    // A section of the wrong type is replaced by one with the defaults.
    commit(R"({"setup":{"radio":"none"}})");
    EXPECT_EQ(radio().count, 42);
}

// 200 two-byte characters make 400 bytes, and the name is cut to 254 bytes, an even count that
// ends on a whole character.
TEST_F(PlaylistTest, LongNamesAreCutAtACharacterBoundary) {
    std::string name;
    for (int i = 0; i < 200; ++i)
        name += "\xc3\xbc"; // U+00FC, two bytes
    std::string url = "/n/";
    url += std::string(5000, 'u');
    commit_stations({{name, url, std::string(300, 'c')}});
    const playlist_entry &track = radio().tracks[0];
    EXPECT_EQ(track.name.size(), 254u);
    EXPECT_FALSE(charset_utf8_check(track.name));
    // The url is cut to fit the player's url field with one byte to spare, and the cover keeps 255
    // of its 300 characters after the prefix.
    EXPECT_EQ(track.url.size(), sizeof(player_track::url) - 1);
    EXPECT_EQ(track.cover, "coverart/radio/" + std::string(255, 'c'));
}

} // namespace
