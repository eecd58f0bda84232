#pragma once
// Wire codecs of the manifest transfer: commit (19) and update (20), which
// announce a document version, the request (21) for one chunk of it and
// the answer (22) that carries the chunk.

#include <cstdint>
#include <optional>

#include "core/tb_wire.hpp"

// Commit and update share their layout: the service and the stamp of the
// version announced.
template <std::uint16_t Opcode> struct tb_msg_manifest_announce {
    static constexpr std::uint16_t opcode = Opcode;
    static constexpr std::size_t off_service = 36;
    static constexpr std::size_t off_stamp = 44;
    static constexpr std::size_t size = 48;

    tb_id service{};
    std::uint32_t stamp = 0;

    std::size_t encode(tb_mut_bytes packet) const {
        if (packet.size() < size)
            return 0;
        put_id(packet, off_service, service);
        put_u32be(packet, off_stamp, stamp);
        return size;
    }

    static std::optional<tb_msg_manifest_announce> decode(tb_bytes packet) {
        if (packet.size() < size)
            return std::nullopt;
        return tb_msg_manifest_announce{get_id(packet, off_service), get_u32be(packet, off_stamp)};
    }
};

// Sent to the service's owner: a new document is offered to it.
using tb_msg_manifest_commit = tb_msg_manifest_announce<tb_op_manifest_commit>;
// Sent to all: the owner has published a new document.
using tb_msg_manifest_update = tb_msg_manifest_announce<tb_op_manifest_update>;

struct tb_msg_manifest_request {
    static constexpr std::uint16_t opcode = tb_op_manifest_request;
    static constexpr std::size_t off_service = 36;
    static constexpr std::size_t off_key = 44;
    static constexpr std::size_t off_stamp = 48;
    static constexpr std::size_t off_token = 52;
    static constexpr std::size_t size = 56;

    tb_id service{};
    std::uint32_t key = 0;   // 0 commit, 1 update
    std::uint32_t stamp = 0; // of the version wanted
    std::uint32_t token = 0; // the offset wanted

    std::size_t encode(tb_mut_bytes packet) const;
    static std::optional<tb_msg_manifest_request> decode(tb_bytes packet);
};

struct tb_msg_manifest_answer {
    static constexpr std::uint16_t opcode = tb_op_manifest_answer;
    static constexpr std::size_t off_service = 36;
    static constexpr std::size_t off_key = 44;
    static constexpr std::size_t off_stamp = 48;
    static constexpr std::size_t off_token = 52;
    static constexpr std::size_t off_chunk = 56;
    static constexpr std::size_t off_total = 60;
    static constexpr std::size_t off_data = 64;
    static constexpr std::size_t chunk_max = 1024;
    // The length field of every answer, whatever its chunk.
    static constexpr std::size_t size = off_data + chunk_max;

    tb_id service{};
    std::uint32_t key = 0;
    std::uint32_t stamp = 0;
    std::uint32_t token = 0; // the offset of this chunk
    std::uint32_t chunk = 0; // its length as claimed, 1 to 1024
    std::uint32_t total = 0; // the size of the whole document
    // Sending: the chunk's bytes (at most chunk and 1024 of them are
    // written). Received: every byte from 64 to the datagram's end, which
    // the receiver checks the claimed chunk length against.
    tb_bytes data;

    // Returns 1088 whatever the chunk's length.
    std::size_t encode(tb_mut_bytes packet) const;
    // None when the datagram ends before the chunk data begins.
    static std::optional<tb_msg_manifest_answer> decode(tb_bytes packet);
};
