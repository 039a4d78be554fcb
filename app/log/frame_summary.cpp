/*
 * Turns one SysEx frame into a log line. Write-blocks and Read replies that parse become a
 * summary: address, length, CRC-32, and whether the data equals the carried image. Anything else
 * comes out as hex. FrameDescriber keeps the latest committed Read request, so a later reply of
 * the same length can be tied back to that address.
 */
#include "app/log/frame_summary.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "firmware/image_set.h"
#include "protocol/codec.h"
#include "protocol/frames.h"

namespace r9 {
namespace {

// A SysEx frame as the protocol builds them: F0, then only 7-bit bytes, then F7.
bool WellFormed(const uint8_t* m, size_t length) {
  // A frame must be at least two bytes, start with F0, end with F7, and carry no byte with the
  // high bit set in between; anything else is written as hex.
  if (length < 2 || m[0] != kSysExStart || m[length - 1] != kSysExEnd) return false;
  for (size_t i = 1; i + 1 < length; ++i)
    if (m[i] & 0x80) return false;
  return true;
}

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", unsigned(value));
  return text;
}

std::string Address(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%06X", unsigned(value));
  return text;
}

std::string ImageWords(const ImageCheck& check) {
  switch (check.match) {
    case ImageMatch::kSame:
      return "image " + std::to_string(check.resourceId) + "'s bytes";
    case ImageMatch::kDiffers:
      return "NOT image " + std::to_string(check.resourceId) + "'s bytes";
    default:
      return "outside the carried images";
  }
}

}  // namespace

std::string HexBytes(const uint8_t* bytes, size_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Each byte takes three characters (a blank and two hex digits); an empty input gives an empty
  // string.
  text.reserve(3 * length);
  for (size_t i = 0; i < length; ++i) {
    text += ' ';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

ImageCheck CheckAgainstImage(uint32_t address, const uint8_t* data, size_t n) {
  for (const FirmwareImageInfo& info : kFirmwareImages) {
    FirmwareImage image;
    if (!FindFirmwareImage(info.id, &image)) continue;
    // The arithmetic is done in 64 bits so that address + n cannot wrap around.
    const uint64_t begin = info.flashAddress, end = begin + image.size;
    // Only a range lying wholly inside one image's region is compared; one that straddles a
    // region's edge goes on to the next image. If no image holds it, the default check (kNoImage)
    // is returned.
    if (address < begin || uint64_t(address) + n > end) continue;
    const bool same = std::memcmp(image.data + (address - begin), data, n) == 0;
    return {same ? ImageMatch::kSame : ImageMatch::kDiffers, info.id};
  }
  return {};
}

std::string FrameDescriber::Describe(bool out, const uint8_t* m, size_t length, bool committed) {
  // Drops the blank that HexBytes puts before the first byte.
  const auto whole = [&] { return HexBytes(m, length).substr(length ? 1 : 0); };
  // The length of at least 6 guarantees that m[4] and m[5] exist before they are read below.
  if (!WellFormed(m, length) || length < 6 || m[1] != kMakerId) return whole();
  uint8_t data[kMaxBlockData];

  if (out && m[4] == kSubWriteBlock && length >= 18) {
    // The data length is two 7-bit bytes, low byte first: m[10]=0 and m[11]=2 give 2×128 = 256.
    const size_t n = size_t(m[10]) + 128 * size_t(m[11]);
    const size_t p = PackedLength(n);
    // An empty block, or a frame whose size does not match the packed data it declares, is written
    // as hex.
    if (n == 0 || length != 18 + p) return whole();
    Unpack7(data, m + 12, p);
    const uint32_t address = Decode7To32(m + 5);
    const uint32_t crc = CrcBlock(data, n);
    std::string text = "Write-block at " + Address(address) + ", " + std::to_string(n) + " bytes, CRC-32 " + Hex32(crc);
    // The frame's own CRC sits right after the packed data and is checked against the CRC computed
    // over the unpacked bytes.
    const uint32_t carried = Decode7To32(m + 12 + p);
    if (carried != crc) return text + " bad, the frame says " + Hex32(carried) + ": " + whole();
    return text + ": " + ImageWords(CheckAgainstImage(address, data, n));
  }

  if (out && m[4] == kSubMemory && length == kReadRequestLength && m[5] == kReadSelector) {
    // Only a committed request is remembered, so a frame that was never sent cannot be paired with
    // a reply.
    if (committed) read_ = Read{Decode7To32(m + 6), Decode7To32(m + 11)};
    return whole();
  }

  if (!out && m[4] == kSubMemory && length >= 17 && m[5] == kReadReplyMarker && m[6] == kReadSelector) {
    const size_t d = size_t(m[9]) + 128 * size_t(m[10]);
    const size_t p = PackedLength(d);
    if (length != 17 + p) return whole();
    Unpack7(data, m + 11, p);
    const uint32_t crc = CrcBlock(data, d);
    std::string text = "Read reply, " + std::to_string(d) + " bytes, CRC-32 " + Hex32(crc);
    const uint32_t carried = Decode7To32(m + 11 + p);
    if (carried != crc) return text + " bad, the frame says " + Hex32(carried) + ": " + whole();
    text += " good";
    // The first good reply of the requested length answers the read; a later one (a late or a
    // doubled reply) is told without an address.
    if (read_ && read_->length == d) {
      text += ", for the read at " + Address(read_->address) + ": " +
              ImageWords(CheckAgainstImage(read_->address, data, d));
      // The request is cleared only for a committed reply, so describing an uncommitted frame
      // leaves the pairing for the next reply.
      if (committed) read_.reset();
    }
    return text;
  }
  return whole();
}

}  // namespace r9
