#pragma once
// Every duration the bridge waits for comes from this one table, so that tests can shrink it.
// Tests of the real binary set QUORVANE_TEST_TIMING="name=millis,name=millis" (read once at start).

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace quorvane::base {

using Millis = std::chrono::milliseconds;

struct TimingTable {
  Millis pairCodeLifetime{120'000};    // one-time pairing code
  Millis httpReadHeader{20'000};       // reading a request's header
  Millis httpIdle{120'000};            // a keep-alive connection between requests
  Millis httpWriteStall{60'000};       // a write that makes no progress
  Millis eventKeepAlive{15'000};       // device run and terminal streams
  Millis hubHeartbeat{25'000};         // hub-event streams
  Millis turnTimeout{30 * 60'000};     // a detached turn
  Millis approvalTimeout{5 * 60'000};  // an approval waiting for a decision
  Millis terminalTimeout{600'000};     // one terminal command
  Millis queueAdvanceDelay{180};       // before the next queued prompt starts
  Millis processWaitDelay{2'000};      // after a cancelled child before its pipes are closed
  Millis relayDialTimeout{15'000};     // relay connect and upgrade
  Millis singleInstanceShow{2'000};    // asking a running instance to show its window
  Millis lookupTimeout{2'000};         // arp and similar look-ups
};

// The table in force. Reads are safe from any thread once start-up has applied overrides.
const TimingTable& Timing();
// Replaces the table (tests, and start-up applying QUORVANE_TEST_TIMING). Not for use while
// other threads read it.
void SetTiming(const TimingTable& table);
// Parses "name=millis,..." onto the current table; an unknown name or a bad number is an error.
Status ApplyTimingOverrides(std::string_view spec);

}  // namespace quorvane::base
