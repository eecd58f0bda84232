// Feeds arbitrary documents to a source service's manifest as a commit:
// the radio list and the favourites apply their sections (wrong types,
// huge lists, long texts), then a favourite edit picked by the input's
// first byte runs on what was stored. The lists must stay within
// their capacity and every shown text well-formed.
//
// Input: one byte that picks the edit, then the document text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/charset.hpp"
#include "core/tb_core.hpp"
#include "core/tb_task.hpp"
#include "net/lan_sink.hpp"
#include "net/tb_device.hpp"
#include "net/tb_manifest.hpp"
#include "net/tb_service.hpp"
#include "server/manifest.hpp"
#include "sources/favorite.hpp"
#include "sources/radio.hpp"
#include "tamber_start.hpp"

namespace {

std::uint32_t fake_clock() {
    return 1000;
}

tb_test::socket_sink lan;

struct service {
    tb_id id{};
    manifest_object commit;
    radio_context radio;
    favorite_context favorites;
};

service &the_service() {
    static service s;
    return s;
}

// What a source service's commit handler does, without the player.
void commit_handler(void *context, tb_id) {
    auto &s = *static_cast<service *>(context);
    manifest_load(s.commit);
    if (s.commit.document) {
        radio_manifest_commit(&s.radio, s.commit);
        favorite_manifest_commit(&s.favorites, s.commit);
    }
    manifest_save(s.commit, false);
}

void check(const playlist &list) {
    if (list.count < 0 || list.count > playlist_capacity)
        std::abort();
    for (int i = 0; i < list.count; ++i) {
        const playlist_entry &track = list.tracks[static_cast<std::size_t>(i)];
        if (track.url.empty() || charset_utf8_check(track.name) ||
            charset_utf8_check(track.cover) || charset_utf8_check(track.url))
            std::abort();
    }
}

bool set_up() {
    tb_clock_set_source(fake_clock);
    lan.install();
    tb_network_config config;
    config.address = 0x0AD50001;
    tb_device_record device;
    device.mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    device.nonce = 1;
    tb_core_init(config, device);
    service &s = the_service();
    s.id = tb_service_register_class(tb_class_source, "server");
    playlist_init(s.radio.list, nullptr);
    playlist_init(s.favorites.list, nullptr);
    manifest_init(s.commit, s.id, "SYN.00", "My Music %02i", 0);
    tb_manifest_add_handler(commit_handler, &s, s.id, tb_manifest_key_commit);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const bool ready = set_up();
    (void)ready;
    service &s = the_service();
    if (size == 0)
        return 0;
    const std::uint8_t pick = data[0];
    const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
    tb_manifest_local_commit(s.id, text);
    check(s.radio.list);
    check(s.favorites.list);

    const int i = pick & 7;
    player_track track;
    tb_copy_text(track.name, text.substr(0, 300));
    tb_copy_text(track.url, text.substr(0, 64));
    switch (pick >> 5) {
    case 0:
        add_favorite_track(s.favorites, track);
        break;
    case 1:
        remove_favorite(s.favorites, i);
        break;
    case 2:
        move_favorite_to_begin(s.favorites, i);
        break;
    case 3:
        move_favorite_to_end(s.favorites, i);
        break;
    case 4:
        swap_favorite(s.favorites, i, i + 1);
        break;
    default:
        break;
    }
    check(s.favorites.list);
    tb_test::drain_network(1000);
    lan.clear();
    return 0;
}
