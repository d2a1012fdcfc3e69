// MIDI input: the parser that the receive interrupt feeds, and the input
// device entry.
#pragma once

#include "platform/types.h"

void ProcessInputByte(BYTE value, WORD port);
void StoreSysExByte(WORD port, BYTE value);

// Open instances of the input device at most.
#define INPUT_CLIENTS_MAX 8

DWORD MIDMESSAGE(UINT uDeviceID, UINT uMsg, DWORD dwUser, DWORD dwParam1, DWORD dwParam2);
void StopInput(FARPTR client);
void ReturnAllBuffers(FARPTR client);
