/*
 * Copies texts into the username and password fields of a caller's login record, marking nothing.
 */
#include "menu/tb_menu_login.hpp"

#include "core/tb_wire.hpp"

void tb_menu_login_set_username(tb_menu_login &login, std::string_view text) {
    tb_copy_text(login.username, text);
}

void tb_menu_login_set_password(tb_menu_login &login, std::string_view text) {
    tb_copy_text(login.password, text);
}
