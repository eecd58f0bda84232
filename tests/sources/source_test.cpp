// The source framework: stream selection, the routing of actions to the
// plug-ins, the plug-in list, the browser path and the status record.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "core/charset.hpp"
#include "sources/source_fixture.hpp"

namespace {

using strings = std::vector<std::string>;

// A plug-in that records what reaches it.
struct fake_plugin {
    explicit fake_plugin(std::string_view name) : stream(name) {}
    std::string stream;
    int stream_calls = 0;
    strings menu_actions, player_actions;

    // Joins the first two tokens with a colon, so an action of a single word such as "next" is
    // recorded as "next:" (see the check after "next" below).
    static std::string text(const tb_action_tokens &tokens) {
        return std::string(tokens[0]) + ":" + std::string(tokens[1]);
    }
    // Counts how often the source starts this plug-in's stream. The first test uses it to show
    // that selecting the current stream again does not restart it.
    static void on_stream(void *ctx) { ++static_cast<fake_plugin *>(ctx)->stream_calls; }
    static void on_menu_action(void *ctx, std::span<const tb_id, 4>,
                               const tb_action_tokens &tokens) {
        static_cast<fake_plugin *>(ctx)->menu_actions.push_back(text(tokens));
    }
    static void on_player_action(void *ctx, std::span<const tb_id, 4>,
                                 const tb_action_tokens &tokens) {
        static_cast<fake_plugin *>(ctx)->player_actions.push_back(text(tokens));
    }
    static void browser(void *, tb_menu &) {}
    static void popup(void *, tb_menu &) {}

    // Points every procedure at this fake's statics and both contexts at this object, so whatever
    // the source calls lands here. The image path follows the stream name, for example
    // "pictures/spotify.png".
    source_plugin_record record() {
        source_plugin_record r;
        r.menu_ctx = this;
        r.player_ctx = this;
        r.browser_proc = browser;
        r.popup_proc = popup;
        r.menu_action_proc = on_menu_action;
        r.player_action_proc = on_player_action;
        r.stream_proc = on_stream;
        r.caption = stream;
        r.stream = stream;
        tb_copy_text(r.image, "pictures/" + stream + ".png");
        return r;
    }
};

// Added in this order after the source's own favorite and radio plug-ins. That puts spotify at
// index 4 and airable.tidal at index 5 in the list, which the menu tests rely on.
const strings online = {"music",         "airable.radios", "spotify",
                        "airable.tidal", "airable.deezer", "airable.feeds"};

TEST(SourceSelect, NamesAndAliasesPickTheFirstMatchingPlugIn) {
    // A deque keeps each fake at a fixed address as more are added, which the records' contexts
    // require, since they point at the fakes.
    std::deque<fake_plugin> fakes;
    source s;
    for (const char *stream : {"favorite", "radio", "music", "airable.radios", "spotify",
                               "airable.tidal", "airable.deezer", "airable.feeds"}) {
        fakes.emplace_back(stream);
        source_plugin(s, fakes.back().record());
    }
    const struct {
        const char *name;
        const char *selected; // nullptr: none
    } cases[] = {
        {"airable", "airable.radios"},
        {"podcasts", "airable.feeds"},
        {"deezer", "airable.deezer"},
        {"tidal", "airable.tidal"},
        {"airable.tidal", "airable.tidal"},
        {"radio", "radio"},
        {"airplay", nullptr},
        {"", nullptr},
        {"radios", nullptr},
    };
    // Clearing current first means a refused name shows "-" rather than the previous case's
    // selection.
    for (const auto &c : cases) {
        s.current = nullptr;
        // select_stream's result must agree with whether a plug-in is expected at all. For
        // example, "airplay", "" and "radios" all return false and select nothing.
        EXPECT_EQ(select_stream(s, c.name), c.selected != nullptr) << c.name;
        EXPECT_EQ(s.current ? std::string(s.current->stream) : "-", c.selected ? c.selected : "-")
            << c.name;
    }
    // The counters are reset so only the two selections of "radio" below are counted.
    for (auto &fake : fakes)
        fake.stream_calls = 0;
    EXPECT_TRUE(select_stream(s, "radio"));
    EXPECT_TRUE(select_stream(s, "radio"));
    EXPECT_EQ(fakes[1].stream_calls, 1) << "the current stream is not started again";
    // A tenth plug-in does not fit.
    fakes.emplace_back("extra");
    source_plugin(s, fakes.back().record());
    fakes.emplace_back("more");
    source_plugin(s, fakes.back().record());
    EXPECT_EQ(s.plugin_count, source_plugin_capacity);
    EXPECT_EQ(s.plugins[8].stream, "extra");
}

class SourceTest : public tb_test::SourceFixture {
  protected:
    std::deque<fake_plugin> fakes;

    // On a miss this marks the test failed but still returns a reference, so the test keeps
    // running.
    fake_plugin &fake(std::string_view stream) {
        for (auto &f : fakes)
            if (f.stream == stream)
                return f;
        ADD_FAILURE() << "no fake " << stream;
        return fakes.front();
    }
    void add_online_plugins() {
        for (const auto &stream : online) {
            fakes.emplace_back(stream);
            source_plugin(*src, fakes.back().record());
        }
    }
    // Streams are collected in the order the fakes were added, so the expected lists in the cases
    // compare directly. Only fakes are searched, so the source's own favorite and radio plug-ins
    // never appear.
    strings reached(const std::string &action) {
        strings out;
        for (auto &f : fakes)
            for (const auto &a : f.menu_actions)
                if (a == action)
                    out.push_back(f.stream);
        return out;
    }
    // Keeps the text of action packets whose first id is the target, such as the "menu:home" that
    // the source sends to the console.
    std::vector<std::string> actions_to(const tb_test::sent_packets &sent, tb_id target) {
        std::vector<std::string> out;
        for (const auto &p : sent.with(tb_op_action))
            if (const auto a = tb_msg_action::decode(p); a && a->ids[0] == target)
                out.emplace_back(a->text);
        return out;
    }
    // Reads the text of the browser menu's static path item, which names the service and any shown
    // plug-in.
    std::string path() {
        return std::string(
            tb_text(tb_menu_static_item(*src->browser_menu, tb_menu_kind_path).fields.text.text));
    }
};

// "radio" is selected first so that each refusal can be seen to leave it current.
TEST_F(SourceTest, AnUnknownStreamIsRefusedAndTheCurrentOneStays) {
    EXPECT_EQ(answer(act("stream:radio")), "ok");
    for (const char *name : {"tidal", "airplay", "nothing"})
        EXPECT_EQ(answer(act(std::string("stream:") + name)), "error:stream not found") << name;
    ASSERT_NE(src->current, nullptr);
    EXPECT_EQ(src->current->stream, "radio");
    // The service record's stream must also stay "radio", not just the source's current pointer.
    std::array<char, tb_service_stream_size> stream{};
    tb_service_get_stream(id, stream);
    EXPECT_EQ(tb_text(stream), "radio");
}

TEST_F(SourceTest, ActionsReachThePlugInsWhoseStreamContainsTheFirstWord) {
    add_online_plugins();
    const struct {
        const char *action;
        strings plugins;
    } cases[] = {
        {"airable.tidal:x", {"airable.tidal"}},
        {"radio:y", {"airable.radios"}},
        {"airable:z", {"airable.radios", "airable.tidal", "airable.deezer", "airable.feeds"}},
        {"spotify:popup", {"spotify"}},
        {"menu:w", {}},
        {":v", {}}, // an empty first word names no plug-in
    };
    // Each act's reply is ignored here; only what reached the fakes is compared.
    for (const auto &c : cases) {
        act(c.action);
        EXPECT_EQ(reached(c.action), c.plugins) << c.action;
    }
    // A popup request installs the popup of the plug-in it reaches.
    act("spotify:popup:show:menu");
    EXPECT_EQ(src->popup_menu->procedure, fake_plugin::popup);
    EXPECT_EQ(src->popup_menu->context, &fake("spotify"));
    act("menu:home");
    EXPECT_NE(src->popup_menu->procedure, fake_plugin::popup);
}

// "airable" selects airable.radios, which then receives every player action. The fake never
// replies, so "next" answers "error:command not found" even though it arrived.
TEST_F(SourceTest, TheCurrentPlugInSeesEveryAction) {
    add_online_plugins();
    EXPECT_EQ(answer(act("stream:airable")), "ok");
    EXPECT_EQ(fake("airable.radios").stream_calls, 1);
    EXPECT_EQ(answer(act("next")), "error:command not found") << "a plug-in that does not answer";
    EXPECT_EQ(fake("airable.radios").player_actions.back(), "next:");
    // Taking this count before switching to favorite shows that later actions no longer reach
    // airable.radios.
    const std::size_t seen = fake("airable.radios").player_actions.size();
    EXPECT_EQ(answer(act("stream:favorite")), "ok");
    EXPECT_EQ(answer(act("next")), "ok") << "the favourites' playlist answers";
    EXPECT_EQ(fake("airable.radios").player_actions.size(), seen) << "no longer current";
}

// With nothing shown, "menu:back" is turned into "menu:home" for the console. Once a plug-in is
// shown, that plug-in receives "menu:back" and nothing goes to the console.
TEST_F(SourceTest, MenuActionsMoveBetweenTheListAndThePlugIns) {
    add_online_plugins();
    auto sent = act("menu:back");
    EXPECT_EQ(answer(sent), "ok");
    EXPECT_EQ(actions_to(sent, console), strings{"menu:home"});

    EXPECT_EQ(answer(act("browse:airable.tidal")), "ok");
    // Index 5 is airable.tidal, given the order of the source's two plug-ins and the online list.
    ASSERT_EQ(src->shown, &src->plugins[5]);
    EXPECT_EQ(src->browser_menu->procedure, fake_plugin::browser);
    sent = act("menu:back");
    EXPECT_TRUE(actions_to(sent, console).empty()) << "a plug-in is shown";
    EXPECT_EQ(fake("airable.tidal").menu_actions.back(), "menu:back");

    EXPECT_EQ(answer(act("menu:home")), "") << "handled without a reply";
    EXPECT_EQ(src->shown, nullptr);
    EXPECT_NE(src->browser_menu->procedure, fake_plugin::browser);

    // "menu:cover" answers "ok" even with no current stream, but shows nothing until a stream is
    // selected. After that, it shows the current plug-in.
    EXPECT_EQ(answer(act("menu:cover")), "ok");
    EXPECT_EQ(src->shown, nullptr) << "nothing is current";
    act("stream:favorite");
    act("menu:cover");
    ASSERT_NE(src->shown, nullptr);
    EXPECT_EQ(src->shown->stream, "favorite");

    EXPECT_EQ(answer(act("popup:hide")), "");
    EXPECT_EQ(answer(act("nothing:here")), "error:command not found");
}

// Repeating "on" or "off" leaves the state unchanged. A bare "pause" and "pause:toggle" each flip
// it. "normalize:maybe" keeps normalize on from the step before.
TEST_F(SourceTest, PauseAndNormalizeFollowTheirWord) {
    const struct {
        const char *action;
        bool paused, normalized;
    } steps[] = {
        {"pause:on", true, false},       {"pause:on", true, false},
        {"pause:off", false, false},     {"pause:off", false, false},
        {"pause", true, false},          {"pause:toggle", false, false},
        {"normalize:on", false, true},   {"normalize:maybe", false, true},
        {"normalize:off", false, false},
    };
    for (const auto &s : steps) {
        EXPECT_EQ(answer(act(s.action)), "ok") << s.action;
        EXPECT_EQ(player_is_paused(*src->player), s.paused) << s.action;
        EXPECT_EQ(src->player->normalize_audio.load(), s.normalized) << s.action;
    }
}

// After playing station A, the list has two rows. The radio row, being current, gets the white
// play icon, the station's cover as its image and the track name as its info. Favorites keeps the
// gray icon and its own picture.
TEST_F(SourceTest, ThePlugInListMarksTheCurrentPlugIn) {
    commit_stations({{"A", "/n/a", "a.png"}});
    act("stream:radio");
    act("play:1");
    (void)pump(60);
    tb_menu &menu = *src->browser_menu;
    ASSERT_EQ(tb_menu_get_item_count(menu), 2);
    const struct {
        int i;
        const char *caption, *action, *icon_action, *icon, *image, *info;
    } rows[] = {
        {0, "Favorites", "browse:favorite", "stream:favorite", "pictures/play_gray.png",
         "pictures/favorites.png", ""},
        {1, "Halvo Radio", "browse:radio", "stream:radio", "pictures/play_white.png",
         "coverart/radio/a.png", "A"},
    };
    for (const auto &r : rows) {
        const auto &item = tb_menu_get_item(menu, r.i).fields.action;
        EXPECT_EQ(tb_text(item.text), r.caption);
        EXPECT_EQ(tb_text(item.action), r.action);
        EXPECT_EQ(tb_text(item.icon_action), r.icon_action);
        EXPECT_EQ(tb_text(item.icon), r.icon) << r.caption;
        EXPECT_EQ(tb_text(item.image), r.image) << r.caption;
        EXPECT_EQ(tb_text(item.info), r.info) << r.caption;
        EXPECT_EQ(tb_text(item.popup_action), "");
    }
    // With no plug-in shown, the path is just the service name, "My Music %02i" filled with 01.
    EXPECT_EQ(path(), "My Music 01");
}

TEST_F(SourceTest, OnlinePlugInsGetTheirOwnListActions) {
    add_online_plugins();
    // Selecting a stream sends a status update, which rebuilds the list with the six new plug-ins,
    // giving eight rows.
    act("stream:radio"); // a status update rebuilds the list
    tb_menu &menu = *src->browser_menu;
    ASSERT_EQ(tb_menu_get_item_count(menu), 8);
    const auto &spotify = tb_menu_get_item(menu, 4).fields.action;
    // Only spotify gets a connect action and a popup action. Others, such as airable.tidal at row
    // 5, get a plain browse action and no popup.
    EXPECT_EQ(tb_text(spotify.action), "spotify:connect;intent:spotify");
    EXPECT_EQ(tb_text(spotify.popup_action), "spotify:popup:show:menu");
    const auto &tidal = tb_menu_get_item(menu, 5).fields.action;
    EXPECT_EQ(tb_text(tidal.action), "browse:airable.tidal");
    EXPECT_EQ(tb_text(tidal.popup_action), "");
}

TEST_F(SourceTest, TheBrowserPathNamesTheServiceAndTheShownPlugIn) {
    act("browse:favorite");
    EXPECT_EQ(path(), "My Music 01 - Favorites");
    // source_path adds a segment after the shown plug-in's caption. run_ms(3) lets a tick apply it
    // before the path is read.
    source_path(*src, "Extra");
    run_ms(3);
    EXPECT_EQ(path(), "My Music 01 - Favorites - Extra");
    // Leaving the plug-in drops both its caption and the extra segment.
    act("menu:home");
    EXPECT_EQ(path(), "My Music 01");
}

TEST_F(SourceTest, TheStatusRecordFollowsTheStreamAndTrack) {
    commit_stations({{"A:1", "/n/a", "a.png"}});
    act("stream:radio");
    auto sent = act("play:1");
    sent.append(pump(100));
    const std::string expected =
        "status:name=My Music 01:stream=radio:info=A\\:1:cover=http\\://10.213.0.1/tamber/"
        "coverart/radio/a.png";
    const auto lines = statuses(sent);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), expected);
    const auto &player =
        tb_menu_static_item(*src->playing_menu, tb_menu_kind_player).fields.player.player;
    EXPECT_EQ(tb_text(player.line_1), "A:1");
}

// Forty euro signs make 120 bytes. The shown text is cut to 63 bytes, which is exactly 21 whole
// three-byte characters, so no character is split.
TEST_F(SourceTest, ShownTextsStayWellFormedWhenCut) {
    std::string name;
    for (int i = 0; i < 40; ++i)
        name += "\xe2\x82\xac"; // U+20AC, three bytes
    commit_stations({{name, "/n/a", "a.png"}});
    act("browse:radio");
    const auto &item = tb_menu_get_item(*src->browser_menu, 0).fields.action;
    EXPECT_EQ(tb_text(item.text).size(), 63u);
    EXPECT_FALSE(charset_utf8_check(tb_text(item.text)));
    // Playing the station and going home puts the same long name into the radio row's info, which
    // must be cut the same way.
    act("stream:radio");
    act("play:1");
    act("menu:home");
    const auto &listed = tb_menu_get_item(*src->browser_menu, 1).fields.action;
    EXPECT_FALSE(charset_utf8_check(tb_text(listed.info)));
    EXPECT_EQ(tb_text(listed.info).size(), 63u);
}

} // namespace
