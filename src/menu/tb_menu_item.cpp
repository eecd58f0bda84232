/*
 * Holds the per-kind fields of one menu item and turns them into a single JSON object. Each setter
 * writes only when the new value differs from the stored one. On a change it marks the item
 * publish-now and increments the counter that marks points to; a setter called on a kind without
 * that field does nothing. Serialisation builds the object in a tb_menu_json area: begin writes
 * window and opcode, the member writers append, and end closes the object and rejects one whose
 * counted length outgrew the area. Every string is escaped into one static area, so each escaped
 * member must be appended before the next is escaped.
 */
#include "menu/tb_menu_item.hpp"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/json.hpp"
#include "core/tb_syslog.hpp"
#include "core/tb_wire.hpp"

namespace {

// The menu counts changes through this pointer; with a null marks the item is still marked, but
// nothing is counted.
void mark_now(tb_menu_item &item) {
    item.publish = tb_menu_publish_now;
    if (item.marks)
        ++*item.marks;
}

// One escaped member at a time; the system thread builds every object.
std::array<char, tb_menu_json_max + 1> escape_area;

template <std::size_t N>
void set_text(tb_menu_item &item, std::array<char, N> &field, std::string_view text) {
    // The text is cut at its first NUL and at capacity less one, before comparing. With N = 8,
    // "playlist" is stored as "playlis", and setting the same long text again marks nothing.
    text = text.substr(0, std::min(text.find('\0'), N - 1));
    if (tb_text(field) == text)
        return;
    tb_copy_text(field, text);
    mark_now(item);
}

template <typename T> void set_value(tb_menu_item &item, T &field, T value) {
    // Equal values leave the item unmarked, so a procedure may set every value on every call.
    if (field == value)
        return;
    field = value;
    mark_now(item);
}

// Records are compared bytewise over their whole size.
template <typename T> void set_record(tb_menu_item &item, T &field, const T &record) {
    // Bytewise memcmp and memcpy are only meaningful for types whose bytes are their value.
    static_assert(std::is_trivially_copyable_v<T>);
    if (std::memcmp(&field, &record, sizeof(T)) == 0)
        return;
    std::memcpy(static_cast<void *>(&field), &record, sizeof(T));
    mark_now(item);
}

// Appends piece, writing only what fits before the NUL; the length counts
// all of it.
void append(tb_menu_json &json, std::string_view piece) {
    // Past the end nothing more is written, but length keeps counting. With max 100, length 95 and
    // a 10-byte piece, 5 bytes are written, the NUL lands at 100 and length becomes 105, which
    // tb_menu_json_end reports.
    if (json.length < tb_menu_json_max) {
        const std::size_t n = std::min(piece.size(), tb_menu_json_max - json.length);
        std::memcpy(json.area.data() + json.length, piece.data(), n);
        json.area[json.length + n] = '\0';
    }
    json.length += piece.size();
}

void member_name(tb_menu_json &json, std::string_view name) {
    // Every member opens with a comma, which is valid because tb_menu_json_begin always writes
    // window and opcode first. Values are quoted even when numeric.
    append(json, ",\"");
    append(json, name);
    append(json, "\":\"");
}

template <std::size_t N>
void string_member(tb_menu_json &json, std::string_view name, const std::array<char, N> &field) {
    tb_menu_json_string(json, name, tb_text(field));
}

template <std::size_t N>
void action_member(tb_menu_json &json, std::string_view name, const std::array<char, N> &field,
                   tb_id id) {
    tb_menu_json_action(json, name, tb_text(field), id);
}

} // namespace

void tb_menu_item_reset(tb_menu_item &item, std::int32_t id, std::uint32_t kind) {
    // marks is kept across the memset because it ties the item to its menu's counter; everything
    // else, publish included, returns to zero.
    std::uint32_t *const marks = item.marks;
    std::memset(static_cast<void *>(&item), 0, sizeof(item));
    item.marks = marks;
    item.id = id;
    item.kind = kind;
    // Begins the life of the kind's member; the bytes are already zero.
    auto &f = item.fields;
    // text and path share the text member, button and rocker share button, and any kind not
    // listed, out-of-range values included, gets busy.
    switch (kind) {
    case tb_menu_kind_text:
    case tb_menu_kind_path:
        f.text = {};
        break;
    case tb_menu_kind_action:
        f.action = {};
        break;
    case tb_menu_kind_slider:
        f.slider = {};
        break;
    case tb_menu_kind_artwork:
        f.artwork = {};
        break;
    case tb_menu_kind_event:
        f.event = {};
        break;
    case tb_menu_kind_choice:
        f.choice = {};
        break;
    case tb_menu_kind_button:
    case tb_menu_kind_rocker:
        f.button = {};
        break;
    case tb_menu_kind_edit:
        f.edit = {};
        break;
    case tb_menu_kind_caption:
        f.caption = {};
        break;
    case tb_menu_kind_password:
        f.password = {};
        break;
    case tb_menu_kind_player:
        f.player = {};
        break;
    case tb_menu_kind_login:
        f.login = {};
        break;
    case tb_menu_kind_check:
        f.check = {};
        break;
    case tb_menu_kind_link:
        f.link = {};
        break;
    default: // busy, spacer and empty slots
        f.busy = {};
        break;
    }
}

void tb_menu_item_set_caption(tb_menu_item &item, std::string_view text) {
    auto &f = item.fields;
    // The caption goes to the field each kind shows as its label; event, choice, player, artwork,
    // busy and spacer ignore it.
    switch (item.kind) {
    case tb_menu_kind_text:
    case tb_menu_kind_path:
        set_text(item, f.text.text, text);
        break;
    case tb_menu_kind_password:
        set_text(item, f.password.caption, text);
        break;
    case tb_menu_kind_login:
        set_text(item, f.login.caption, text);
        break;
    case tb_menu_kind_check:
        set_text(item, f.check.caption, text);
        break;
    case tb_menu_kind_action:
        set_text(item, f.action.text, text);
        break;
    case tb_menu_kind_slider:
        set_text(item, f.slider.text, text);
        break;
    case tb_menu_kind_button:
    case tb_menu_kind_rocker:
        set_text(item, f.button.text, text);
        break;
    case tb_menu_kind_edit:
        set_text(item, f.edit.text, text);
        break;
    case tb_menu_kind_caption:
        set_text(item, f.caption.text, text);
        break;
    case tb_menu_kind_link:
        set_text(item, f.link.text, text);
        break;
    default:
        break;
    }
}

void tb_menu_item_set_action(tb_menu_item &item, std::string_view text) {
    auto &f = item.fields;
    // Text, path, caption, artwork, busy and spacer have no action field and ignore this call.
    switch (item.kind) {
    case tb_menu_kind_action:
        set_text(item, f.action.action, text);
        break;
    case tb_menu_kind_slider:
        set_text(item, f.slider.action, text);
        break;
    case tb_menu_kind_event:
        set_text(item, f.event.action, text);
        break;
    case tb_menu_kind_choice:
        set_text(item, f.choice.action, text);
        break;
    case tb_menu_kind_button:
    case tb_menu_kind_rocker:
        set_text(item, f.button.action, text);
        break;
    case tb_menu_kind_edit:
        set_text(item, f.edit.action, text);
        break;
    case tb_menu_kind_password:
        set_text(item, f.password.action, text);
        break;
    case tb_menu_kind_player:
        set_text(item, f.player.action, text);
        break;
    case tb_menu_kind_login:
        set_text(item, f.login.action, text);
        break;
    case tb_menu_kind_check:
        set_text(item, f.check.action, text);
        break;
    case tb_menu_kind_link:
        set_text(item, f.link.action, text);
        break;
    default:
        break;
    }
}

void tb_menu_item_set_image(tb_menu_item &item, std::string_view text) {
    if (item.kind == tb_menu_kind_action)
        set_text(item, item.fields.action.image, text);
    else if (item.kind == tb_menu_kind_artwork)
        set_text(item, item.fields.artwork.image, text);
}

void tb_menu_item_set_info(tb_menu_item &item, std::string_view text) {
    if (item.kind == tb_menu_kind_action)
        set_text(item, item.fields.action.info, text);
}

void tb_menu_item_set_icon(tb_menu_item &item, std::string_view text) {
    if (item.kind == tb_menu_kind_action)
        set_text(item, item.fields.action.icon, text);
}

void tb_menu_item_set_icon_action(tb_menu_item &item, std::string_view text) {
    if (item.kind == tb_menu_kind_action)
        set_text(item, item.fields.action.icon_action, text);
}

void tb_menu_item_set_popup_action(tb_menu_item &item, std::string_view text) {
    if (item.kind == tb_menu_kind_action)
        set_text(item, item.fields.action.popup_action, text);
}

void tb_menu_item_set_state(tb_menu_item &item, std::int32_t value) {
    // Only busy, edit and action items carry a state.
    if (item.kind == tb_menu_kind_busy)
        set_value(item, item.fields.busy.state, value);
    else if (item.kind == tb_menu_kind_edit)
        set_value(item, item.fields.edit.state, value);
    else if (item.kind == tb_menu_kind_action)
        set_value(item, item.fields.action.state, value);
}

void tb_menu_item_set_slider(tb_menu_item &item, const tb_menu_slider &slider) {
    if (item.kind == tb_menu_kind_slider)
        set_record(item, item.fields.slider.slider, slider);
}

void tb_menu_item_set_event(tb_menu_item &item, const tb_menu_event &event) {
    if (item.kind == tb_menu_kind_event)
        set_record(item, item.fields.event.event, event);
}

void tb_menu_item_set_choice(tb_menu_item &item, const tb_menu_choice &choice) {
    if (item.kind != tb_menu_kind_choice)
        return;
    // The two fields are set separately, so a change to both text and selection increments the
    // menu's counter twice.
    set_text(item, item.fields.choice.choices, tb_text(choice.text));
    set_value(item, item.fields.choice.selected, choice.selected);
}

void tb_menu_item_set_player(tb_menu_item &item, const tb_menu_player &player) {
    if (item.kind == tb_menu_kind_player)
        set_record(item, item.fields.player.player, player);
}

void tb_menu_item_set_login(tb_menu_item &item, const tb_menu_login &login) {
    if (item.kind == tb_menu_kind_login)
        set_record(item, item.fields.login.login, login);
}

void tb_menu_item_set_checked(tb_menu_item &item, bool checked) {
    // Stored as 0 or 1, so setting true twice marks the item only once.
    if (item.kind == tb_menu_kind_check)
        set_value(item, item.fields.check.checked, static_cast<std::uint8_t>(checked ? 1 : 0));
}

void tb_menu_item_set_url(tb_menu_item &item, std::string_view text) {
    if (item.kind == tb_menu_kind_link)
        set_text(item, item.fields.link.url, text);
}

void tb_menu_item_publish_now(tb_menu_item &item) {
    // Marks even when nothing changed, so an item can be sent again on demand.
    mark_now(item);
}

void tb_menu_item_publish_paged(tb_menu_item &item) {
    // Only the publish mode changes; the menu's counter is not raised.
    item.publish = tb_menu_publish_paged;
}

// Writes into out and returns a view of what was written, NUL-terminated, at most out.size() - 1
// long; an empty out gives an empty view. For example, a"b followed by a newline becomes a\"b\n, 6
// characters, which fits in 8 bytes.
std::string_view tb_menu_escape(std::string_view text, std::span<char> out) {
    if (out.empty())
        return {};
    std::size_t n = 0;
    // A piece is written only while it fits together with the NUL.
    const auto put = [&](std::string_view piece) {
        // A piece that does not fit is dropped whole, so an escape pair or a UTF-8 character is
        // never split.
        if (out.size() - n < piece.size() + 1)
            return;
        std::memcpy(out.data() + n, piece.data(), piece.size());
        n += piece.size();
    };
    // Plain printable ASCII, most of any text, is copied a run at a time.
    const auto plain = [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; };
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (plain(c)) {
            std::size_t end = pos + 1;
            while (end < text.size() && plain(text[end]))
                ++end;
            // A run cut by the area ends the text where it is cut, as a
            // character at a time would.
            const std::size_t fits = std::min(end - pos, out.size() - n - 1);
            std::memcpy(out.data() + n, text.data() + pos, fits);
            n += fits;
            pos = end;
        } else if (c == '"' || c == '\\') {
            const char escaped[] = {'\\', c};
            put({escaped, 2});
            ++pos;
        } else if (c == '\n') {
            put("\\n");
            ++pos;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            ++pos;
        } else {
            // Bytes that do not form whole UTF-8 characters (a received
            // name, a text cut at a field's capacity) would make the
            // object unreadable; they are dropped like control bytes.
            const std::size_t length = json_utf8_length(text, pos);
            // A length of 0 means the bytes at pos do not start a whole character; one byte is
            // skipped and the scan retries from the next.
            if (length == 0) {
                ++pos;
                continue;
            }
            put(text.substr(pos, length));
            pos += length;
        }
    }
    // put and the run copy both leave room for this NUL, so n never reaches out.size().
    out[n] = '\0';
    return {out.data(), n};
}

// Starts a fresh object in the area; the window is written in decimal inside quotes, so window 3
// gives {"window":"3","opcode":"text".
void tb_menu_json_begin(tb_menu_json &json, std::uint32_t window, std::string_view opcode) {
    json.length = 0;
    json.area[0] = '\0';
    append(json, "{\"window\":\"");
    std::array<char, 16> number{};
    const auto written = std::to_chars(number.data(), number.data() + number.size(), window);
    append(json, {number.data(), written.ptr});
    append(json, "\",\"opcode\":\"");
    append(json, opcode);
    append(json, "\"");
}

void tb_menu_json_int(tb_menu_json &json, std::string_view name, std::int64_t value) {
    // 24 bytes hold any 64-bit value with its sign; name "state" with -1 appends ,"state":"-1".
    std::array<char, 24> number{};
    const auto written = std::to_chars(number.data(), number.data() + number.size(), value);
    member_name(json, name);
    append(json, {number.data(), written.ptr});
    append(json, "\"");
}

void tb_menu_json_string(tb_menu_json &json, std::string_view name, std::string_view text) {
    member_name(json, name);
    append(json, tb_menu_escape(text, escape_area));
    append(json, "\"");
}

void tb_menu_json_action(tb_menu_json &json, std::string_view name, std::string_view action,
                         tb_id id) {
    member_name(json, name);
    // An empty action, or one not starting with '#', is prefixed with '#', the id's text and ':';
    // an action already starting with '#' is sent as it is.
    if (action.empty() || action.front() != '#') {
        std::array<char, tb_id_text_size> text{};
        tb_id_sprint(text, id);
        append(json, "#");
        append(json, tb_text(text));
        append(json, ":");
    }
    append(json, tb_menu_escape(action, escape_area));
    append(json, "\"");
}

// The closing "}\n" counts toward the length, so an object that only just fits without it still
// fails. On overflow, the error is logged and an empty view is returned, so the caller has nothing
// to send.
std::string_view tb_menu_json_end(tb_menu_json &json, tb_id id) {
    append(json, "}\n");
    if (json.length > tb_menu_json_max) {
        tb_syslog_error("json_end", id, "json string too long (%zu characters)", json.length);
        return {};
    }
    return {json.area.data(), json.length};
}

std::string_view tb_menu_item_json(const tb_menu_item &item, std::uint32_t window, tb_id id,
                                   tb_menu_json &json) {
    // Indexed by kind, so the order has to follow the kind values; slot 0 belongs to none, which
    // is rejected below.
    static constexpr std::array<std::string_view, tb_menu_kind_count> opcodes = {
        "",       "text",   "action", "slider",  "artwork", "busy",   "event",
        "choice", "button", "edit",   "caption", "spacer",  "rocker", "password",
        "player", "path",   "login",  "check",   "link"};
    // None and unknown kinds produce no object, the same empty view as an overflow.
    if (item.kind == tb_menu_kind_none || item.kind >= tb_menu_kind_count)
        return {};
    tb_menu_json_begin(json, window, opcodes[item.kind]);
    const auto &f = item.fields;
    // Artwork, busy and path carry no item_id; player, although it also has a static slot, does.
    switch (item.kind) {
    case tb_menu_kind_artwork:
    case tb_menu_kind_busy:
    case tb_menu_kind_path:
        break;
    default:
        tb_menu_json_int(json, "item_id", item.id);
        break;
    }
    switch (item.kind) {
    case tb_menu_kind_text:
    case tb_menu_kind_path:
        string_member(json, "text", f.text.text);
        break;
    case tb_menu_kind_action:
        string_member(json, "text", f.action.text);
        action_member(json, "action", f.action.action, id);
        string_member(json, "image", f.action.image);
        tb_menu_json_int(json, "state", f.action.state);
        string_member(json, "info", f.action.info);
        string_member(json, "icon", f.action.icon);
        action_member(json, "icon_action", f.action.icon_action, id);
        action_member(json, "popup_action", f.action.popup_action, id);
        break;
    case tb_menu_kind_slider:
        string_member(json, "text", f.slider.text);
        action_member(json, "action", f.slider.action, id);
        tb_menu_json_int(json, "min", f.slider.slider.min);
        tb_menu_json_int(json, "max", f.slider.slider.max);
        tb_menu_json_int(json, "pos", f.slider.slider.pos);
        string_member(json, "unit", f.slider.slider.unit);
        break;
    case tb_menu_kind_artwork:
        string_member(json, "image", f.artwork.image);
        break;
    case tb_menu_kind_busy:
        tb_menu_json_int(json, "state", f.busy.state);
        break;
    case tb_menu_kind_event:
        action_member(json, "action", f.event.action, id);
        string_member(json, "mode", f.event.event.mode);
        string_member(json, "time", f.event.event.time);
        string_member(json, "days", f.event.event.days);
        tb_menu_json_int(json, "volume", f.event.event.volume);
        break;
    case tb_menu_kind_choice:
        string_member(json, "text", f.choice.choices);
        action_member(json, "action", f.choice.action, id);
        tb_menu_json_int(json, "selected", f.choice.selected);
        break;
    case tb_menu_kind_button:
    case tb_menu_kind_rocker:
        string_member(json, "text", f.button.text);
        action_member(json, "action", f.button.action, id);
        break;
    case tb_menu_kind_edit:
        string_member(json, "text", f.edit.text);
        action_member(json, "action", f.edit.action, id);
        tb_menu_json_int(json, "state", f.edit.state);
        break;
    case tb_menu_kind_caption:
        string_member(json, "text", f.caption.text);
        break;
    case tb_menu_kind_password:
        string_member(json, "caption", f.password.caption);
        action_member(json, "action", f.password.action, id);
        // A password item always sends an empty password member; the item has no stored password
        // to send.
        tb_menu_json_string(json, "password", "");
        break;
    case tb_menu_kind_player: {
        const auto &p = f.player.player;
        action_member(json, "action", f.player.action, id);
        string_member(json, "icons", p.icons);
        string_member(json, "pause", p.pause);
        string_member(json, "repeat", p.repeat);
        string_member(json, "shuffle", p.shuffle);
        string_member(json, "line_1", p.line_1);
        string_member(json, "line_2", p.line_2);
        string_member(json, "line_3", p.line_3);
        string_member(json, "service", p.service);
        break;
    }
    case tb_menu_kind_login:
        string_member(json, "caption", f.login.caption);
        action_member(json, "action", f.login.action, id);
        string_member(json, "username", f.login.login.username);
        string_member(json, "password", f.login.login.password);
        break;
    case tb_menu_kind_check:
        string_member(json, "caption", f.check.caption);
        action_member(json, "action", f.check.action, id);
        tb_menu_json_int(json, "checked", f.check.checked);
        break;
    case tb_menu_kind_link:
        string_member(json, "text", f.link.text);
        action_member(json, "action", f.link.action, id);
        string_member(json, "url", f.link.url);
        break;
    // A spacer carries only window, opcode and item_id.
    default: // spacer
        break;
    }
    return tb_menu_json_end(json, id);
}
