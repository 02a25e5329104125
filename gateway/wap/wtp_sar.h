// SAR reassembly of segmented Invokes: the table of messages being joined,
// the segment handler that the dispatcher calls, the per-client clean-up and
// the sweeper thread. Placeholder: reassembly is not built yet, so segments
// are not stored and nothing is answered; the sweeper only waits for stop.
#pragma once
#include <cstdint>

#include "gateway/wap/wdp_packet.h"
#include "gateway/wap/wtp_transactions.h"

struct WSPSession;

// Empties the reassembly table (start and end of the WDP side).
void WTPSarInitTable();

// Handles one segment (a Segmented Invoke, or an Invoke without TTR) whose
// WSP data starts at wsp_data inside the packet's data. session is not used.
void WTPSarProcessSegment(WSPSession* session, WDPPacket* packet, const WTPHeaderInfo* header,
                          const uint8_t* wsp_data);

// Removes every reassembly record of (address, port), whatever its TID.
void WTPSarFreePeer(uint32_t address, uint16_t port);

// The sweeper thread, started by InitWDP; ends when StopFlag is set.
void ThreadWTPSarInactivity();
