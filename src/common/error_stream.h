// Standard error as the program writes it. Until the tunnels run every text is written at once,
// whole, by the thread that has it. Once they run (startErrWriter), the lines of running tunnels
// (warnings, the connection log) are queued and written by a thread of their own, so that a reader
// that stops reading (a stalled journal, a stopped pager) stops no event loop: past about 1 MiB
// waiting, lines are dropped and counted, and the writer says how many once it gets them out.
//
// When standard error is the journal's stream, every line starts with its syslog priority, as the
// journal reads it ("<3>", "<4>", "<6>").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vextrolan {

enum class Priority { kError = 3, kWarning = 4, kInfo = 6 };

// Whether JOURNAL_STREAM ("DEV:INODE") names the file that descriptor 2 is; decided once.
bool errIsJournal();
// The same test against a descriptor's device and inode, for any JOURNAL_STREAM text.
bool namesStream(std::string_view journal_stream, std::uint64_t dev, std::uint64_t ino);

// The text with "<N>" at the start of each of its lines when `journal`; as it is otherwise.
std::string withPriority(Priority priority, std::string_view text, bool journal);

// Writes the text now, whole, from the calling thread.
void writeErrNow(Priority priority, std::string_view text);

// The text of one message or log line, "\n" included. Once the writer runs it is queued (a kept
// text is never dropped); before, it is written now. Any thread.
void writeErrLine(Priority priority, std::string_view text, bool keep = false);

// From the main thread once, with the signals already blocked, when the tunnels are about to run.
void startErrWriter();

// Waits until the writer has written everything queued, at most `limit`; true at once when no
// writer runs. Before an abort or the end, so that their lines come after the queued ones; the
// wait is bounded because a reader that stopped would hold it for ever.
bool flushErrWriter(std::chrono::milliseconds limit);
inline constexpr std::chrono::milliseconds kErrFlushWait{2000};

// Lines dropped so far because the queue was full.
std::uint64_t droppedErrLines();

}  // namespace vextrolan
