#ifndef NIMBAT_VXL_RING_H
#define NIMBAT_VXL_RING_H
/*
 * Single-writer ring buffers in /dev/shm, usable from C.
 *
 * A channel is one file, "/dev/shm/nimbat_ring_" + the channel name with every "/"
 * written as "_2F" (so "a/b" and "a_2Fb" name the same file). Names may hold only
 * A-Z a-z 0-9 - . _ and /; the whole path must fit in 512 bytes.
 *
 * The file is a 256-byte header followed by fixed-size slots; one process writes,
 * any number read. There is no lock: readers check each slot's sequence number
 * around their copy and skip what the writer has overwritten. A blocked reader
 * sleeps on the header's futex word; publishing makes a system call only while a
 * reader sleeps there.
 *
 * What a reader sees (the ring keeps no count of losses):
 *  - A reader that falls more than slot_count - 1 messages behind skips to the oldest
 *    message still held; one lapped by the writer during a receive catches up from
 *    the slot it looked at; a slot the writer is rewriting at that moment is skipped
 *    and the receive goes on with the next message.
 *  - A writer that re-creates the ring is noticed by the sequence falling back or
 *    the geometry changing, and reading starts again at the new ring's oldest
 *    message. A restart with the same geometry whose sequence has already reached the
 *    reader's position when the reader next looks is not noticed: its messages up to
 *    that position are missed (the re-creation wakes sleeping readers, so this takes a
 *    reader that is slow to run or one that does not wait).
 *  - A ring file removed and created anew is picked up once nothing is pending;
 *    an idle reader looks for a removal at most once a millisecond, and always
 *    before a wait sleeps.
 *
 * Status codes: 0 success, 1 nothing to deliver (also while a reader is not yet
 * attached to an initialised ring), -1 bad argument or failure, -2 missing or
 * foreign ring file (attaching only). Timeouts are in microseconds.
 *
 * A handle belongs to one thread at a time. No function throws or keeps a pointer
 * to caller memory. Ring files are never removed by these functions.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exported from every shared object that links the transport, whatever its default visibility. */
#define VXL_API __attribute__((visibility("default")))

typedef struct vxl_writer vxl_writer_t;
typedef struct vxl_reader vxl_reader_t;

/* Called once per message by the multi-ring waits: the reader's index in the caller's
 * array, the message bytes (valid only during the call) and their length. A non-zero
 * result stops the delivery; that message counts as consumed. */
typedef int (*vxl_recv_fn)(size_t index, const void* data, size_t len, void* user);

/* Writes the ring file path of a channel into out (NUL-terminated). -1 for a null
 * argument, a capacity below 32, a character not allowed, or a path that does not fit. */
VXL_API int vxl_channel_to_path(const char* channel, char* out, size_t capacity);

/* Creates (or re-initialises) the channel's ring with slot_count slots of max_payload
 * bytes each and returns the writer, or null. Any messages the file held are dropped
 * and the sequence restarts at 0; readers notice and follow. A file larger than needed
 * is kept at its size (peers may still map it); a smaller one is grown and reserved
 * in full, so a full /dev/shm gives null rather than a crash later. */
VXL_API vxl_writer_t* vxl_writer_create(const char* channel, uint32_t slot_count, uint32_t max_payload);

/* Publishes one message of len bytes (0 allowed). -1 for a null argument, a payload
 * above the ring's max_payload, or a ring that another process has re-created with a
 * different geometry (nothing is written then). */
VXL_API int vxl_writer_publish(vxl_writer_t* writer, const void* data, size_t len);

/* Unmaps and frees the writer (null allowed); the ring and its messages stay. */
VXL_API void vxl_writer_destroy(vxl_writer_t* writer);

/* Opens a reader on the channel; null only for a null or invalid name or when memory
 * is exhausted. Creates an empty file when none exists, and attaches as soon as a
 * writer has initialised the ring. A new reader starts at the oldest message held. */
VXL_API vxl_reader_t* vxl_reader_open(const char* channel);

/* Makes the newest message held the next one delivered. 0 done, -1 null reader or
 * attach failure, -2 missing or foreign file. */
VXL_API int vxl_reader_seek_to_latest(vxl_reader_t* reader);

/* Copies the next message into dst (at most capacity bytes; a longer message is
 * truncated and *out_len tells the bytes copied). 0 delivered, 1 nothing pending,
 * -1 null argument. Never blocks, never allocates. */
VXL_API int vxl_reader_recv(vxl_reader_t* reader, void* dst, size_t capacity, size_t* out_len);

/* As vxl_reader_recv; when nothing is pending and timeout_us > 0, sleeps until a
 * message is published, the ring is re-initialised or the timeout passes (1 ms while
 * unattached), then receives once more. */
VXL_API int vxl_reader_recv_wait(vxl_reader_t* reader, void* dst, size_t capacity, size_t* out_len, int timeout_us);

/* Delivers every pending message of every reader (null entries skipped) to callback,
 * whole, in array order. When none was pending and timeout_us > 0, sleeps on all rings
 * and on *control (when not null, while it still holds control_expected) at once,
 * then delivers what arrived. Returns the number delivered, or -1 for a null callback
 * or array, a count of 0, more than 127 readers with a control word or more than 128
 * without, or an allocation failure. Without futex_waitv it polls the words every
 * millisecond. Wake *control with a shared (not process-private) FUTEX_WAKE. */
VXL_API int vxl_reader_recv_wait_many_with_control(vxl_reader_t** readers, size_t count, uint32_t* control,
                                                   uint32_t control_expected, vxl_recv_fn callback, void* user,
                                                   int timeout_us);

/* The same without a control word. */
VXL_API int vxl_reader_recv_wait_many(vxl_reader_t** readers, size_t count, vxl_recv_fn callback, void* user,
                                      int timeout_us);

/* Unmaps and frees the reader (null allowed); the file is not touched. */
VXL_API void vxl_reader_close(vxl_reader_t* reader);

#ifdef __cplusplus
}
#endif

#endif /* NIMBAT_VXL_RING_H */
