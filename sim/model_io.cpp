// The port layer's waits, writes and reads: bytes on the wire at line speed, with the write
// faults.
#include "sim/model.h"

#include <algorithm>
#include <vector>

#include "sim/model_state.h"

namespace sim {

using platform::wait::WaitOutcome;
using platform::comm::CommTimeouts;
using platform::comm::IoResult;
using platform::comm::PortHandle;
using platform::comm::Status;

// Answers from the state of the queue, not from an arrival: while unread bytes stand in it, each
// call returns Ok at once. With EV_RXCHAR not in the mask, the wait can end only by time, by
// cancelling or by losing the handle.
Status Model::WaitEvent(PortHandle handle, std::uint32_t* events, std::chrono::milliseconds wait,
                        std::uint32_t* error) {
    Observe(Call::WaitEvent, handle);
    auto lock = m_signal.Lock();
    const Nanos deadline = DeadlineAfter(Now(), wait);
    for (;;) {
        const Nanos now = Now();
        // Bytes reach the queue only when someone calls Advance, so the queue must be brought up
        // to now before it is looked at.
        Advance(now);
        Port* port = PortOfHandle(handle, error);
        if (port == nullptr) return Status::Failed;
        const bool wantsChar = (port->eventMask & platform::comm::EV_RXCHAR) != 0;
        if (wantsChar && !port->queue.empty()) {
            if (events != nullptr) *events = platform::comm::EV_RXCHAR;
            return Status::Ok;
        }
        // Tested after the queue, so a byte landing exactly at the deadline still counts, and a
        // wait of zero is a plain poll.
        if (now >= deadline) {
            *error = kErrorSemTimeout;
            return Status::TimedOut;
        }
        Nanos wake = deadline;
        // A landing byte calls no Changed, so the wait must end by itself when the next one is
        // due. A write made meanwhile does call it, and the loop then works out the time afresh.
        if (wantsChar) wake = std::min(wake, port->rx.NextLanding(RxLine(port->index)));
        if (WaitForChange(lock, wake) == WaitOutcome::Cancelled) {
            *error = kErrorOperationAborted;
            return Status::Cancelled;
        }
    }
}

// Lays the whole message on the wire at once with its times, then only waits for those times to
// pass. The end is full completion, the port's own time-out (Ok with a part count), the caller's
// deadline, a cancel or an unplug.
IoResult Model::Write(PortHandle handle, const std::uint8_t* data, std::uint32_t count,
                      std::chrono::milliseconds wait, std::uint32_t* error) {
    Observe(Call::Write, handle);
    auto lock = m_signal.Lock();
    const Nanos begin = Now();
    Advance(begin);
    Port* port = PortOfHandle(handle, error);
    if (port == nullptr) return {Status::Failed, 0};
    if (count == 0) return {Status::Ok, 0};
    if (data == nullptr) {
        *error = kErrorInvalidParameter;
        return {Status::Failed, 0};
    }
    // Empty writes and those refused above are not counted. The test below is for equality, so the
    // fault strikes once: with atWrite 3 the third write fails, and the fourth, after a replug and
    // a new open, goes through.
    ++port->writes;
    if (port->config->unplug && port->writes == port->config->unplug->atWrite) {
        // The device is pulled out under this write: it fails, as every later call on the handle does.
        Pending pending;
        PullOut(*port, begin, &pending);
        // Once notices are claimed DeliverNotices must follow, or the count in flight stays up and
        // CatchUp does nothing from then on. It takes the lock itself, so this one is let go
        // first.
        ClaimNotices(&pending);
        lock.unlock();
        DeliverNotices(pending);
        *error = kErrorBadCommand;
        return {Status::Failed, 0};
    }
    const Nanos deadline = DeadlineAfter(begin, wait);
    const CommTimeouts& timeouts = port->timeouts;
    // With multiplier 2, constant 50 and 10 bytes the write ends 70 ms after it began; both zero
    // means no limit. The product is taken in 64 bits because two 32-bit values can overflow.
    const Nanos writeEnd =
        timeouts.WriteTotalTimeoutMultiplier != 0 || timeouts.WriteTotalTimeoutConstant != 0
            ? begin + Ms(static_cast<std::uint64_t>(timeouts.WriteTotalTimeoutMultiplier) * count +
                         timeouts.WriteTotalTimeoutConstant)
            : kNever;

    // Put the characters on the wire now, faults applied; sentAt[i] is when byte i has left.
    std::vector<Nanos> sentAt(count, kNever);
    // Stays at kNever when the port never completes a write: nothing goes on the wire, and a
    // time-out then reports 0 bytes.
    Nanos complete = kNever;
    if (!port->config->writeNeverCompletes) {
        Nanos earliest = begin;
        // Needs a value before the first send, since a dropped first byte takes it as its own
        // time.
        Nanos lastEnd = std::max(begin, port->tx.End());
        auto send = [&](std::uint8_t byte) { lastEnd = port->tx.Send(byte, port->line, earliest).end; };
        const auto& faults = port->config->writeFaults;
        // At each index strays go first, then the byte itself, and Drop wins over Double. For A B
        // C with Drop at 1 and Double at 2, the wire carries A C C.
        for (std::uint32_t i = 0; i < count; ++i) {
            bool drop = false;
            bool twice = false;
            for (const WriteFault& fault : faults) {
                if (fault.index != i) continue;
                if (fault.kind == WriteFault::Kind::Stray) send(fault.value);
                drop = drop || fault.kind == WriteFault::Kind::Drop;
                twice = twice || fault.kind == WriteFault::Kind::Double;
            }
            if (!drop) {
                send(data[i]);
                if (twice) send(data[i]);
            }
            // A dropped byte is timed like the one before it, so it counts as sent and the
            // caller's count does not show the loss.
            sentAt[i] = lastEnd;
            for (const WriteFault& fault : faults) {
                // A gap stands before its index: with 4 bytes and a gap at 2, bytes 0 and 1 go
                // out, then the pause, then 2 and 3. Index 0 or one past the data has no effect.
                if (fault.kind == WriteFault::Kind::Gap && fault.index == i + 1 && i + 1 < count) {
                    // The port reports the write done once the first piece has left, and sends
                    // the rest later, as a bridge that holds part of a message back does.
                    if (complete == kNever) complete = lastEnd;
                    earliest = lastEnd + Ms(fault.gapMs);
                }
            }
        }
        // Without a gap this is the end of the last byte; with gaps the end of the first piece
        // stands.
        complete = std::min(complete, lastEnd);
    }
    Changed();

    // Waiters may have set their wake time by bytes that are now gone, so they are woken to look
    // again.
    auto takeBack = [&](Nanos now) {
        if (port->tx.TakeBackFrom(now)) Changed();
    };
    for (;;) {
        const Nanos now = Now();
        port = PortOfHandle(handle, error);
        if (port == nullptr) return {Status::Failed, 0};  // unplugged: its wire is already quiet
        // Tested first, so a write that completes just as a time-out falls due reports its full
        // count.
        if (now >= complete) return {Status::Ok, count};
        if (now >= writeEnd) {
            takeBack(now);
            // If ten bytes leave at 1 ms steps and the time-out comes at 4 ms, the count is 4.
            auto sent = std::count_if(sentAt.begin(), sentAt.end(), [&](Nanos t) { return t <= now; });
            return {Status::Ok, static_cast<std::uint32_t>(sent)};
        }
        if (now >= deadline) {
            takeBack(now);
            *error = kErrorSemTimeout;
            return {Status::TimedOut, 0};
        }
        if (WaitForChange(lock, std::min({complete, writeEnd, deadline})) == WaitOutcome::Cancelled) {
            takeBack(Now());
            *error = kErrorOperationAborted;
            return {Status::Cancelled, 0};
        }
    }
}

// Bytes leave the queue only on the way out with Ok; a read that times out on the caller's
// deadline or is cancelled leaves them for the next one.
IoResult Model::Read(PortHandle handle, std::uint8_t* buffer, std::uint32_t count,
                     std::chrono::milliseconds wait, std::uint32_t* error) {
    Observe(Call::Read, handle);
    auto lock = m_signal.Lock();
    const Nanos begin = Now();
    Advance(begin);
    Port* port = PortOfHandle(handle, error);
    if (port == nullptr) return {Status::Failed, 0};
    if (count == 0) return {Status::Ok, 0};
    if (buffer == nullptr) {
        *error = kErrorInvalidParameter;
        return {Status::Failed, 0};
    }
    const Nanos deadline = DeadlineAfter(begin, wait);
    // A copy, so SetTimeouts called during the wait touches only later reads.
    const CommTimeouts timeouts = port->timeouts;
    const bool hasTotal =
        timeouts.ReadTotalTimeoutMultiplier != 0 || timeouts.ReadTotalTimeoutConstant != 0;
    // MAXDWORD with no totals means take what is there, even nothing. With a total set, MAXDWORD
    // just switches the interval off, as 0 does.
    const bool atOnce = timeouts.ReadIntervalTimeout == platform::comm::MAXDWORD && !hasTotal;
    const bool hasInterval = timeouts.ReadIntervalTimeout != 0 &&
                             timeouts.ReadIntervalTimeout != platform::comm::MAXDWORD;
    const Nanos totalEnd =
        hasTotal ? begin + Ms(static_cast<std::uint64_t>(timeouts.ReadTotalTimeoutMultiplier) * count +
                              timeouts.ReadTotalTimeoutConstant)
                 : kNever;
    for (;;) {
        const Nanos now = Now();
        Advance(now);
        port = PortOfHandle(handle, error);
        if (port == nullptr) return {Status::Failed, 0};
        const std::size_t queued = port->queue.size();
        Nanos intervalEnd = kNever;
        if (hasInterval && queued > 0) {
            // Counted from the newest byte, but never from before the read: with 20 ms and a byte
            // that landed long ago, the read ends 20 ms after it began. Each new byte moves the
            // end on, and with an empty queue this clock does not run.
            intervalEnd = std::max(begin, port->queue.back().landed) + Ms(timeouts.ReadIntervalTimeout);
        }
        if (atOnce || queued >= count || now >= totalEnd || now >= intervalEnd) {
            const auto taken = static_cast<std::uint32_t>(std::min<std::size_t>(queued, count));
            for (std::uint32_t i = 0; i < taken; ++i) {
                buffer[i] = port->queue.front().value;
                port->queue.pop_front();
            }
            return {Status::Ok, taken};
        }
        if (now >= deadline) {
            *error = kErrorSemTimeout;
            return {Status::TimedOut, 0};
        }
        const Nanos wake = std::min({deadline, totalEnd, intervalEnd,
                                     port->rx.NextLanding(RxLine(port->index))});
        if (WaitForChange(lock, wake) == WaitOutcome::Cancelled) {
            *error = kErrorOperationAborted;
            return {Status::Cancelled, 0};
        }
    }
}

}  // namespace sim
