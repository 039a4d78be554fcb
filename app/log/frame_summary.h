// How a run log writes a frame. The Write-blocks and the Read replies carry nearly every byte of
// an update (4 MiB written, as much read back); written out in hex they made a log of 26 MB.
// Each of them becomes one short line that says what support needs: where, how long, the CRC-32
// of the data and whether the data is the carried image's. Every other frame, and any frame
// that does not parse, is written whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace r9 {

// " F0 7E 00 06 01 F7": the bytes as two-digit upper-case hex, each after a blank.
std::string HexBytes(const uint8_t* bytes, size_t length);

// Whether n bytes at a flash address are the carried image's bytes there.
enum class ImageMatch { kSame, kDiffers, kNoImage };
struct ImageCheck {
  ImageMatch match = ImageMatch::kNoImage;
  uint32_t resourceId = 0;  // the image whose region holds the bytes (kSame, kDiffers)
};
ImageCheck CheckAgainstImage(uint32_t address, const uint8_t* data, size_t n);

// Describes frames in the order they went and came, keeping the one thing a frame's meaning
// depends on: the Read request in progress, which a Read reply of its length answers.
class FrameDescriber {
 public:
  // The text that follows "<seconds> out " or "<seconds> in ": a summary of a Write-block (out)
  // or a Read reply (in) that parses, else the bytes as HexBytes writes them (without the
  // leading blank). A Write-block or Read reply that parses except for its CRC gets both: the
  // summary, then ": " and the bytes. committed: the frame went out (or came in); a frame that
  // was not sent changes nothing.
  std::string Describe(bool out, const uint8_t* bytes, size_t length, bool committed = true);

 private:
  struct Read {
    uint32_t address;
    uint32_t length;
  };
  std::optional<Read> read_;
};

}  // namespace r9
