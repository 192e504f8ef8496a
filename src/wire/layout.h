// Byte layout of the node wire protocol. All integers are big-endian; every
// message opens with the magic "VLMR" and version 1; reserved bytes are sent
// as zero and never read.
//
// Hello, 40 bytes (this machine -> node, first thing on a TCP connection, or
// one UDP datagram):
//   +0  magic "VLMR"   +4 version=1   +5 mode   +6 reserved(2)
//   +8  duration ms (u32)             +12 rate kbit/s (u32)
//   +16 payload bytes (u32)           +20 stream index (u32)
//   +24 test id (u64)                 +32 reserved(8); a UDP cookie when asked
//
// Ack, 48 bytes (node -> this machine; a UDP Ack may be longer):
//   +0 magic  +4 version  +5 status  +6 observed port (u16)
//   +8 node id (32 bytes, ends at the first zero byte)  +40 server nanos (i64)
//
// Summary, 32 bytes (node -> this machine after an upload):
//   +0 bytes (u64)  +8 packets (u64)  +16 highest seq (u64)  +24 dur ms (u32)
//   +28 reserved(4)
//
// UDP datagram header, 24 bytes (every test datagram after the handshake):
//   +0 magic  +4 version  +5 type (1 data, 2 end, 3 summary)  +6 reserved(2)
//   +8 sequence (u64)  +16 send time, ns since 1970 UTC (u64)
// A summary datagram is a header of type 3 followed by a Summary (56 bytes).
// A node may append what it received in each interval of the upload:
//   +56 interval ms (u16, a multiple of 100)  +58 count N (u16, at most 300)
//   +60 N x payload bytes that arrived in the interval (u32), the first
//       interval starting at the first data datagram's arrival
// A client that does not know the counts reads the first 56 bytes and stops
// there; a node that does not send them sends 56 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmora::wire {

inline constexpr std::array<uint8_t, 4> kMagic = {'V', 'L', 'M', 'R'};
inline constexpr uint8_t kVersion = 1;

inline constexpr size_t kHelloSize = 40;
inline constexpr size_t kAckSize = 48;
inline constexpr size_t kSummarySize = 32;
inline constexpr size_t kUdpHeaderSize = 24;
inline constexpr size_t kUdpSummarySize = kUdpHeaderSize + kSummarySize;
inline constexpr size_t kNodeIdSize = 32;
inline constexpr size_t kReceiveCountsHead = 4;
inline constexpr size_t kMaxReceiveCounts = 300;
inline constexpr uint32_t kReceiveIntervalMs = 100;

enum Mode : uint8_t { kModeProbe = 1, kModeDown = 2, kModeUp = 3 };
enum AckStatus : uint8_t { kStatusAccept = 0, kStatusBusy = 2, kStatusVerify = 3 };
enum DatagramType : uint8_t { kTypeData = 1, kTypeEnd = 2, kTypeSummary = 3, kTypeAlive = 4 };

// Proof of address over UDP. A node may answer a hello with an Ack of status
// kStatusVerify followed by an 8-byte cookie (a 56-byte datagram); the client
// then repeats its hello with the cookie in the reserved bytes +32..+39, and
// the node starts the test only for a hello that carries the right cookie.
// During a download such a client sends a 24-byte header of type kTypeAlive
// every 250 ms, and the node stops when they cease. A node that never asks
// is served exactly as before: the reserved bytes stay zero.
inline constexpr size_t kCookieSize = 8;

// The remote-desktop-look prelude: a TPKT header holding an X.224 connection
// request with an RDP negotiation request for TLS security.
inline constexpr std::array<uint8_t, 19> kRdpPrelude = {0x03, 0x00, 0x00, 0x13, 0x0E, 0xE0, 0x00,
                                                        0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x08,
                                                        0x00, 0x01, 0x00, 0x00, 0x00};
// What a node answers: an X.224 connection confirm selecting TLS.
inline constexpr std::array<uint8_t, 19> kRdpConfirm = {0x03, 0x00, 0x00, 0x13, 0x0E, 0xD0, 0x00,
                                                        0x00, 0x12, 0x34, 0x00, 0x02, 0x00, 0x08,
                                                        0x00, 0x01, 0x00, 0x00, 0x00};

}  // namespace velmora::wire
