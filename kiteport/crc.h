// The protocol's CRC-32: reflected, polynomial 0xEDB88320, register starting at 0 and no final
// inversion ("123456789" gives 0x2DFD2D88, no bytes give 0).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiteport {

// Kept for the server's start sequence; the table is built at compile time, so a CRC is valid
// whether or not this ran.
void KTP_InitCRCTable();

uint32_t KTP_CRC32(const uint8_t* data, size_t size);
// The same by tables only, whatever the processor offers (for tests of the faster path).
uint32_t KTP_CRC32Tables(const uint8_t* data, size_t size);

// CRC over bytes 16 up to the packet's length (nothing when the length is below 16).
uint32_t KTP_CalcCRC(const uint8_t* pkt);
// Stores KTP_CalcCRC in the packet's crc field.
void KTP_SetCRC(uint8_t* pkt);

}  // namespace kiteport
