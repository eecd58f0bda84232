#pragma once
// A source service on a server without a manifest store: its manifest is
// committed by hand, actions arrive as a console's packets, and what the
// server replies is read from the sink. The player's threads run for real;
// waits release tamber_mutex as the system thread does between ticks.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audio/tb_audio.hpp"
#include "core/json.hpp"
#include "core/tb_wire.hpp"
#include "menu/tb_menu.hpp"
#include "menu/tb_menu_item.hpp"
#include "net/manifest_fixture.hpp"
#include "net/tb_action.hpp"
#include "net/tb_manifest.hpp"
#include "net/tb_msg_action.hpp"
#include "net/tb_msg_status.hpp"
#include "net/tb_service.hpp"
#include "sources/favorite.hpp"
#include "sources/playlist.hpp"
#include "sources/radio.hpp"
#include "sources/source.hpp"
#include "test_lock.hpp"

namespace tb_test {

struct list_entry {
    std::string name, url, cover;
};

class SourceFixture : public ManifestFixture {
  protected:
    tb_id id{};
    tb_id console{};
    source *src = nullptr;

    void SetUp() override {
        ManifestFixture::SetUp();
        tb_audio_init();
        console = tb_service_make_id(tb_class_console, 0);
        id = source_main("SYN.00", "My Music %02i");
        src = source_of(id);
        ASSERT_NE(src, nullptr);
        run_ms(30);
        (void)take();
    }

    source_plugin_record &plugin(std::string_view stream) {
        for (int i = 0; i < src->plugin_count; ++i)
            if (src->plugins[static_cast<std::size_t>(i)].stream == stream)
                return src->plugins[static_cast<std::size_t>(i)];
        ADD_FAILURE() << "no plug-in " << stream;
        return src->plugins[0];
    }
    playlist &list_of(std::string_view stream) {
        return *static_cast<playlist *>(plugin(stream).player_ctx);
    }
    favorite_context &favorites() {
        return *static_cast<favorite_context *>(plugin(favorite_stream).menu_ctx);
    }

    // The document the service published last.
    JsonPtr published() const {
        const tb_service_record *record = tb_service_get_data(id);
        if (!record)
            return nullptr;
        const auto &doc = record->manifest.transfer[tb_manifest_key_update].published;
        if (doc.empty())
            return nullptr;
        return json_decode(std::string_view(doc.data(), doc.size() - 1));
    }

    // Commits a document to the service as its manifest store would.
    void commit(std::string_view document) { tb_manifest_local_commit(id, document); }

    static std::string entries_json(const std::vector<list_entry> &entries, bool favorite) {
        JsonPtr list = json_mkarray();
        for (const auto &e : entries) {
            JsonPtr entry = json_mkobject();
            if (favorite)
                json_append_member(entry.get(), "type", json_mkstring("track"));
            json_append_member(entry.get(), "name", json_mkstring(e.name));
            json_append_member(entry.get(), "url", json_mkstring(e.url));
            json_append_member(entry.get(), "cover", json_mkstring(e.cover));
            json_append_element(list.get(), std::move(entry));
        }
        return json_encode(list.get());
    }
    void commit_stations(const std::vector<list_entry> &entries) {
        commit(R"({"setup":{"radio":{"station_list":)" + entries_json(entries, false) + "}}}");
    }
    void commit_favorites(const std::vector<list_entry> &entries) {
        commit(R"({"state":{"favorite":{"favorite_list":)" + entries_json(entries, true) + "}}}");
    }

    // The stored favourites as name lists.
    std::vector<std::string> favorite_names() const {
        std::vector<std::string> names;
        const JsonPtr doc = published();
        const JsonNode *state = json_find_member(doc.get(), "state");
        const JsonNode *list =
            json_find_member(json_find_member(state, "favorite"), "favorite_list");
        for (const JsonNode *entry : json_children(list))
            names.emplace_back(json_get_string(entry, "name").value_or("?"));
        return names;
    }

    static std::vector<std::string> names(const playlist &list) {
        std::vector<std::string> out;
        for (int i = 0; i < list.count; ++i)
            out.emplace_back(list.tracks[static_cast<std::size_t>(i)].name);
        return out;
    }

    // An action from the console, handled with the server's own packets
    // looped back; returns what the server sent.
    sent_packets act(std::string_view text) {
        receive(peer_packet(tb_msg_action{{id, console, tb_id_unknown(), tb_id_unknown()}, text},
                            id, peer_device()));
        sent_packets sent = take_sent();
        for (const auto &p : sent.all)
            if (loops_back(p))
                receive(p);
        sent.append(pump(30));
        return sent;
    }

    // The reply about the service: "ok", "warning:…", "error:…", or empty.
    std::string answer(const sent_packets &sent) const {
        for (const auto &p : sent.with(tb_op_status_answer)) {
            const auto status = tb_msg_status_answer::decode(p);
            if (!status || status->kind != tb_status_kind_reply || status->id != id)
                continue;
            const std::string text(status->text);
            const std::size_t end = text.find("]:");
            if (end != std::string::npos)
                return text.substr(end + 2);
        }
        return {};
    }

    // Ordinary status lines about the service, without the "$alias:" head.
    std::vector<std::string> statuses(const sent_packets &sent) const {
        std::vector<std::string> out;
        const std::string head = "$" + tb_id_text(id) + ":";
        for (const auto &p : sent.with(tb_op_status_answer)) {
            const auto status = tb_msg_status_answer::decode(p);
            if (!status || status->kind != tb_status_kind_status || status->id != id)
                continue;
            std::string text(status->text);
            if (text.starts_with(head))
                text.erase(0, head.size());
            out.push_back(text);
        }
        return out;
    }

    // Runs ticks until pred holds, letting the player's threads work in real
    // time; false after limit.
    bool wait_for(const std::function<bool()> &pred,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            run_ms(3);
            (void)take();
            unlocked unlock;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
};

} // namespace tb_test
