#pragma once

class ReferencedBuffer;

// Where a router link's senders hand a finished buffer: the link's TLS writer
// or its shared-key UDP streamer. Implementations are safe from any thread.
class IReferencedBufferQueue {
public:
    virtual ~IReferencedBufferQueue() = default;

    // Queues one buffer. The queue takes a reference of its own; the caller
    // keeps its reference and drops it when it is done.
    virtual void enqueue(ReferencedBuffer* buffer) = 0;

    // True when nothing waits to be sent, or when the queue is not running.
    virtual bool isQueueEmpty() = 0;
};
