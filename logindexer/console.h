// Standard output of the log indexer. Everything the indexer prints goes
// through here: whole messages are flushed at once, so a person or a test sees
// each step as it happens, while the per-line "%u\r" counter is buffered and
// shown on a terminal only every few thousand lines, so it never slows a load.
// Single-threaded.
#pragma once
#include <cstdint>
#include <string_view>

namespace logidx {

// Writes text and flushes it.
void Say(std::string_view text);

// Writes text without flushing (messages about single log lines).
void SayBuffered(std::string_view text);

// Writes the line counter as "%u\r".
void SayProgress(uint32_t count);

// Flushes whatever is buffered.
void FlushOutput();

}  // namespace logidx
