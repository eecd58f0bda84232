#pragma once
// The byte ring that carries 16-bit stereo PCM from one producer thread (a
// decoder or a source that pushes audio itself) to a player's output thread.
// Shared between threads on purpose: every index change, every count that
// decides a copy and the copy itself happen under the FIFO's own lock, so a
// flush from any thread can never leave a pop or a push working on stale
// positions.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

// Asked before every piece of a push, under the FIFO's lock: false makes the
// push give up (the producer was replaced). A null proc means "go on".
struct fifo_go_on {
    bool (*proc)(const void *ctx) = nullptr;
    const void *ctx = nullptr;
};

// Called after each piece that a push added, outside the lock (the player
// wakes its idle output thread with it).
using fifo_push_hook = void (*)(void *ctx);

struct fifo {
    std::unique_ptr<std::uint8_t[]> buffer;
    std::uint32_t write_index = 0;
    std::uint32_t read_index = 0;
    std::uint64_t size = 0; // 0 when the storage could not be allocated
    std::uint32_t unit = 1; // pieces of a push hold whole units (a stereo frame is 4 bytes)
    std::mutex lock;
    std::condition_variable room; // a pop, a flush or fifo_wake may let a waiting push go on
    bool push_waiting = false;
    std::uint64_t push_need = 0; // room a waiting push goes on with
    fifo_push_hook on_push = nullptr;
    void *on_push_ctx = nullptr;
};

// Allocates size bytes (size stays 0 when that fails); holds at most size - 1.
// A push split into pieces splits only between units of `unit` bytes, so a
// push that gives up never leaves part of a frame behind.
void fifo_init(fifo &f, std::uint64_t size, std::uint32_t unit = 1);
// Sets the procedure called after every piece pushed; set it before any push.
void fifo_set_push_hook(fifo &f, fifo_push_hook hook, void *ctx);

// Copies all of data into the FIFO, in pieces as room appears, waiting while
// it is full; data may be larger than the FIFO. Returns the bytes pushed:
// fewer than asked only when go_on said stop or the FIFO has no storage.
std::size_t fifo_push(fifo &f, std::span<const std::uint8_t> data, fifo_go_on go_on = {});
// Takes up to destination.size() bytes; never blocks. Returns the bytes taken.
std::size_t fifo_pop(fifo &f, std::span<std::uint8_t> destination);
// Drops up to length bytes from the front; returns the bytes dropped.
std::size_t fifo_pop(fifo &f, std::size_t length);
std::uint64_t fifo_count(fifo &f);
std::uint64_t fifo_space(fifo &f);
std::uint64_t fifo_size(const fifo &f);
// Drops all content; may be called from any thread.
void fifo_flush(fifo &f);
// Makes a waiting push ask its go_on again at once.
void fifo_wake(fifo &f);
