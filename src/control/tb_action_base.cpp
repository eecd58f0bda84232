/*
 * Handles the text actions sent to one room, user or source service and steers that service's
 * join; init_proc registers action_proc and service_proc for the service. Each action first
 * reloads current from the service's join, and join_or_leave moves it into previous, which lets
 * "revert" swap back; service_proc records the last known join for "on". Actions this level does
 * not own are forwarded along room to user to source, or handed to the rooms joined to a user. A
 * source handles only "stream", joining the requesting user and room to itself.
 */
#include "control/tb_action_base.hpp"

#include <array>
#include <string>
#include <string_view>

#include "net/tb_action.hpp"
#include "net/tb_service.hpp"
#include "net/tb_status.hpp"

namespace {

using state = tb_action_base_state;

std::uint8_t class_of(tb_id id) {
    return tb_id_get_service_class(id);
}

bool is_class(tb_id id, std::uint8_t service_class) {
    return class_of(id) == service_class;
}

tb_id resolve(std::span<const tb_id, 4> ids, std::string_view argument) {
    return tb_action_get_id_ex(ids, argument);
}

void join_or_leave(state &base, tb_id id) {
    if (!tb_id_is_unknown(id))
        tb_service_join(base.service, id);
    else
        tb_service_leave(base.service);
    // current still holds the join read at the start of action_proc, so previous becomes the join
    // before this change.
    base.previous = base.current;
}

// A text that reaches the receiver's tokenizer as one token: ":" and "\"
// keep their meaning as data, and ";" cannot start a new action piece.
void append_token(std::string &text, std::string_view token) {
    // For the token a:b;c the text becomes a\:b\;c.
    for (const char c : token) {
        if (c == ':' || c == '\\' || c == ';')
            text += '\\';
        text += c;
    }
}

// Actions are passed on only along the join graph: a room to a user or a
// source, a user to a source. A stray join anywhere else would otherwise
// bounce actions around.
bool may_forward(tb_id from, tb_id to) {
    switch (class_of(from)) {
    case tb_class_room:
        return is_class(to, tb_class_user) || is_class(to, tb_class_source);
    case tb_class_user:
        return is_class(to, tb_class_source);
    // Sources and any other class never forward.
    default:
        return false;
    }
}

void forward(const state &base, std::span<const tb_id, 4> ids) {
    // Checked against the service's current join: a room joined to a room, for instance, gets a
    // warning instead.
    if (!may_forward(base.service, base.current)) {
        tb_action_warning("cannot forward action");
        return;
    }
    // The sender is kept, and the room or user slot is replaced by this service when it is of that
    // class, so the target sees which room or user the action passed.
    tb_action_ids next{base.current, ids[tb_action_sender], ids[tb_action_room],
                       ids[tb_action_user]};
    if (is_class(base.service, tb_class_room))
        next[tb_action_room] = base.service;
    if (is_class(base.service, tb_class_user))
        next[tb_action_user] = base.service;
    tb_action_forward(next);
}

// Each room joined to the user gets the action being handled (text empty)
// or a new text.
void to_joined_rooms(const state &base, std::span<const tb_id, 4> ids, std::string_view text) {
    bool found = false;
    for (auto *record = tb_service_get_next(nullptr); record;
         record = tb_service_get_next(record)) {
        if (record->joined != base.service || !is_class(record->id, tb_class_room))
            continue;
        found = true;
        const tb_action_ids next{record->id, ids[tb_action_sender], ids[tb_action_room],
                                 base.service};
        // An empty text forwards the action itself; otherwise a new action is sent and the current
        // one is marked handled, once per matching room.
        if (text.empty()) {
            tb_action_forward(next);
        } else {
            tb_action_send_ex(next, text);
            tb_action_handled();
        }
    }
    if (!found)
        tb_action_warning("no matching room found");
}

// "revert" and "off"; false when the verb is not one of them.
bool base_verbs(state &base, std::span<const tb_id, 4> ids, const tb_action_tokens &tokens) {
    const std::string_view verb = tokens[1];
    const std::string_view argument = tokens[2];
    if (verb == "revert") {
        // An argument names the service the caller expects to be joined; on a mismatch the join is
        // left alone.
        if (!argument.empty() && resolve(ids, argument) != base.current) {
            tb_action_warning("service does not match");
            return true;
        }
        // Because previous then takes the join being left, two reverts in a row return to the
        // first join.
        join_or_leave(base, base.previous);
        tb_action_ok();
        return true;
    }
    if (verb == "off") {
        if (!argument.empty() && resolve(ids, argument) != base.current) {
            tb_action_warning("service does not match");
            return true;
        }
        // off skips join_or_leave, so previous is not updated and a later revert joins the join
        // from before the last change.
        tb_service_leave(base.service);
        tb_action_ok();
        return true;
    }
    return false;
}

void room_verbs(state &base, std::span<const tb_id, 4> ids, const tb_action_tokens &tokens) {
    const std::string_view verb = tokens[1];
    if (verb == "select") {
        const tb_id id = resolve(ids, tokens[2]);
        if (!is_class(id, tb_class_source) && !is_class(id, tb_class_user)) {
            tb_action_error("service cannot be selected");
            return;
        }
        join_or_leave(base, id);
        tb_action_ok();
    } else if (verb == "refer") {
        const tb_id id = resolve(ids, tokens[2]);
        if (!is_class(id, tb_class_room) && !is_class(id, tb_class_user)) {
            tb_action_error("service cannot be referenced");
            return;
        }
        // refer adopts what the named room or user is joined to, not that service itself.
        join_or_leave(base, tb_service_get_join_id(id));
        tb_action_ok();
    } else if (verb == "on") {
        // service_proc keeps last across leaves, so "on" restores the most recent join even after
        // "off".
        if (tb_id_is_unknown(base.last)) {
            tb_action_error("don't know what service to select");
            return;
        }
        join_or_leave(base, base.last);
        tb_action_ok();
    }
}

void user_verbs(state &base, std::span<const tb_id, 4> ids, const tb_action_tokens &tokens) {
    const std::string_view verb = tokens[1];
    if (verb == "select") {
        const tb_id id = resolve(ids, tokens[2]);
        if (!is_class(id, tb_class_source)) {
            tb_action_error("service cannot be selected");
            return;
        }
        join_or_leave(base, id);
        tb_action_ok();
    } else if (verb == "refer") {
        const tb_id id = resolve(ids, tokens[2]);
        if (!is_class(id, tb_class_room) && !is_class(id, tb_class_user)) {
            tb_action_error("service cannot be referenced");
            return;
        }
        tb_id joined = tb_service_get_join_id(id);
        // A room joined to a user is followed one more step, so a room to user to source chain
        // yields the source.
        if (is_class(joined, tb_class_user))
            joined = tb_service_get_join_id(joined);
        // A user only ever joins a source; anything else would be a loop in
        // the join graph.
        if (!tb_id_is_unknown(joined) && !is_class(joined, tb_class_source)) {
            tb_action_error("service cannot be referenced");
            return;
        }
        join_or_leave(base, joined);
        tb_action_ok();
    } else if (verb == "volume") {
        const std::string_view step = tokens[2];
        std::string text;
        // For example, user:volume:plus becomes room:volume:relative:plus, sent to each room
        // joined to this user.
        if (step == "minus" || step == "plus") {
            text = "room:volume:relative:";
            text += step;
        } else if (step == "set") {
            text = "room:volume:relative:set:";
            append_token(text, tokens[3]);
        } else {
            // Any other step returns with neither ok nor error.
            return;
        }
        to_joined_rooms(base, ids, text);
    }
}

void stream_join(std::span<const tb_id, 4> ids, tb_id source) {
    const tb_id room = ids[tb_action_room];
    const tb_id user = ids[tb_action_user];
    const bool has_room = is_class(room, tb_class_room);
    // Without a user the room, if any, joins the source directly; with one, the user joins the
    // source and the room joins the user.
    if (tb_id_is_unknown(user)) {
        if (has_room)
            tb_service_join(room, source);
        return;
    }
    if (!is_class(user, tb_class_user))
        return;
    tb_service_join(user, source);
    if (has_room)
        tb_service_join(room, user);
}

void action_proc(void *context, std::span<const tb_id, 4> ids, const tb_action_tokens &tokens) {
    auto &base = *static_cast<state *>(context);
    // Reread on every action, so the verbs compare against and record the join as it is now.
    base.current = tb_service_get_join_id(base.service);
    const std::string_view module = tokens[0];
    const std::string_view verb = tokens[1];

    if (module == "system") {
        if (verb == "off") {
            tb_service_leave(tb_id_broadcast());
            tb_action_ok();
        }
        return;
    }
    if (module == "debug")
        return;
    if (module == "name") {
        if (verb == "set") {
            tb_service_set_name(base.service, tokens[2]);
            tb_action_ok();
        } else if (verb == "get") {
            std::array<char, tb_service_name_size> name{};
            tb_service_get_name(base.service, name, false);
            tb_status_start(base.service);
            tb_status_printf("name=%s", name.data());
            tb_status_send(nullptr, tb_status_kind_reply);
            tb_action_handled();
        }
        return;
    }

    switch (class_of(base.service)) {
    case tb_class_room:
        // A room also takes user verbs while it is not joined to a user, as there is no user to
        // pass them to.
        if (module == "room" || (module == "user" && !is_class(base.current, tb_class_user))) {
            if (!base_verbs(base, ids, tokens))
                room_verbs(base, ids, tokens);
        } else {
            forward(base, ids);
        }
        break;
    case tb_class_user:
        if (module == "user") {
            if (!base_verbs(base, ids, tokens))
                user_verbs(base, ids, tokens);
        } else if (module == "room") {
            to_joined_rooms(base, ids, {});
        } else {
            forward(base, ids);
        }
        break;
    case tb_class_source:
        if (module == "stream")
            stream_join(ids, base.service);
        break;
    default:
        break;
    }
}

void service_proc(void *context, tb_service_record &record, std::uint32_t events) {
    auto &base = *static_cast<state *>(context);
    // Only this service's own joins with a known target count, so last survives a leave.
    if ((events & tb_event_joined) && record.id == base.service && !tb_id_is_unknown(record.joined))
        base.last = record.joined;
}

void init_proc(void *block, tb_id id) {
    if (!block)
        return;
    auto &base = *static_cast<state *>(block);
    // Every field is reset before the procs that read it are registered.
    base = state{};
    base.service = id;
    tb_action_add_proc(action_proc, &base, id);
    tb_service_add_proc(service_proc, &base, id);
}

} // namespace

// No task or exec proc: all work happens in the action and service procs that init_proc registers.
const tb_task_descriptor tb_action_base_task = {
    .size = sizeof(tb_action_base_state),
    .init_proc = init_proc,
    .task_proc = nullptr,
    .exec_proc = nullptr,
};
