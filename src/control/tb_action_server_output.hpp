#pragma once
// The console's output: every piece of text to a client goes through here.
// A UDP endpoint sends each piece at once as a datagram. A TCP client's
// pieces are collected and leave in one send per tick; what its socket does
// not take waits, before anything newer, up to a bound. A piece that does
// not fit whole into what is waiting is dropped, so a slow reader never
// receives half lines and never holds up the console.

#include <cstddef>
#include <string_view>

// Output a TCP client has not taken yet.
constexpr std::size_t tb_action_server_pending_size = 16384;

// One piece of output to a client; nothing when the record is not open.
void tb_action_server_output_put(int client, std::string_view piece);
// Sends what the client's socket takes of the waiting output.
void tb_action_server_output_flush(int client);
// Forgets the waiting output (the connection ended or a new one began).
void tb_action_server_output_clear(int client);
