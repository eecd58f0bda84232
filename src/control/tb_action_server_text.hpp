#pragma once
// The console's texts: the help page, the greeting, the list headers and
// rows, the status feed lines and the messages. Each is formatted as one
// output piece into a caller's buffer; the result views that buffer.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "net/tb_device.hpp"
#include "net/tb_service.hpp"

constexpr std::size_t tb_action_server_piece_size = 1024; // one formatted output piece
constexpr std::size_t tb_action_server_help_lines = 61;
constexpr std::size_t tb_action_server_help_width = 79;

using tb_action_server_piece = std::array<char, tb_action_server_piece_size>;

// The 61 lines of the help page, 79 characters each, without line ends.
std::span<const std::string_view, tb_action_server_help_lines> tb_action_server_text_help_page();
// The author credit line of "help:ego", without line end.
std::string_view tb_action_server_text_credit();

// A text and "\n": a help line, a status string of the feed, an empty line.
// Longer text is cut to the piece, which keeps its line end.
std::string_view tb_action_server_text_line(tb_action_server_piece &piece, std::string_view text);
// Greeting piece number index (0 to 7) for the device id; empty past the end.
std::string_view tb_action_server_text_greeting(tb_action_server_piece &piece, std::size_t index,
                                                tb_id device);
std::string_view tb_action_server_text_keep_alive(tb_action_server_piece &piece);
std::string_view tb_action_server_text_overflow(tb_action_server_piece &piece);
std::string_view tb_action_server_text_dashes(tb_action_server_piece &piece);
std::string_view tb_action_server_text_device_header(tb_action_server_piece &piece);
std::string_view tb_action_server_text_device_row(tb_action_server_piece &piece, int row,
                                                  const tb_device_entry &entry);
std::string_view tb_action_server_text_service_header(tb_action_server_piece &piece);
std::string_view tb_action_server_text_service_row(tb_action_server_piece &piece, int row,
                                                   const tb_service_record &record);
