#pragma once
// Handles and the receive step shared by the ring's translation units.

#include <cstddef>
#include <cstdint>

#include "nimbat/vxl_ring.h"
#include "ring_layout.hpp"

inline constexpr std::size_t kPathField = 512;

struct vxl_writer {
    char path[kPathField];
    int fd;
    void* map;
    std::size_t mapLength;
    nimbat::ring::Header* header;
    unsigned char* slot0;
    nimbat::ring::Geometry geometry;  // as created; publish never addresses beyond it
};

struct vxl_reader {
    char path[kPathField];
    char channel[nimbat::ring::kChannelNameField];
    int fd;
    void* map;
    std::size_t mapLength;
    nimbat::ring::Header* header;
    unsigned char* slot0;
    uint32_t stride;             // read at attach time
    uint64_t lastSeq;            // sequence of the last message consumed
    int64_t nextRemovalCheckNs;  // CLOCK_MONOTONIC; 0 asks at the next idle receive
};

namespace nimbat::ring {

// Where a received message goes. `reserve` is told the message's length and returns
// room for at least that many bytes (or capacity() bytes when it truncates), or null
// when it cannot provide it (the message is then left unread).
class Sink {
public:
    virtual unsigned char* reserve(std::size_t len) = 0;
    virtual std::size_t capacity() const = 0;

protected:
    ~Sink() = default;
};

enum class Received { Message, Nothing, NoRoom };

// One receive step: the next message (or the oldest still held after an overrun)
// into the sink. *len gets the bytes copied.
Received receive(vxl_reader& reader, Sink& sink, std::size_t* len);

// 0 attached, -1 failure, -2 missing or foreign file. Keeps lastSeq.
int attach(vxl_reader& reader);
bool attached(const vxl_reader& reader);
// Drops the mapping and the descriptor and forgets the position.
void detach(vxl_reader& reader);

// A reader going to sleep on the ring's notify word, and coming back. Leaving never
// takes the count below zero: a writer that re-initialised a damaged header started
// it afresh under readers that were already asleep, and a count wrapped round to
// 2^32 - 1 would cost every later publish a wake-up call.
void joinWaiters(Header& header);
void leaveWaiters(Header& header);

// A validated max_payload of an attached reader's ring, 0 when it has none.
uint32_t currentMaxPayload(vxl_reader& reader);

// The next idle receive looks for a removed ring file even if it looked less than a
// millisecond ago. For a reader about to sleep: the look costs little beside the
// sleep, and a reader asleep on a removed file is woken by nobody.
void lookForRemovalNext(vxl_reader& reader);

}  // namespace nimbat::ring
