// What an update finds in the flash before its first erase, region by region of the plan.
//
// Once the device is in its update mode, each region's image span is read from its start until
// the first 4 KiB block that differs from the image (for image 129, whose region is larger, the
// bytes beyond the image are read too and must be erased). What reads equal is left as it is;
// from the first differing block on, the region is erased to its end and written. SYSTEM is
// erased first and image 139 written last whenever anything is written, so a run cut short
// never leaves a SYSTEM stamp over half-written images.
//
// A region's reads prove what they found only when each was answered by its own reply with
// nothing owed (no time-out, no fence, no reply that no wait took, no answer failing its CRC);
// otherwise the read-back reads it again like any written byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace r9 {

struct RegionCheck {
  uint32_t resourceId = 0;  // the image written into the region
  uint32_t address = 0;     // the region's first byte: its erase row's address
  uint32_t size = 0;        // the region's length: its erase row's size
  uint32_t writeSize = 0;   // the write row's size (0: the whole image)
  uint32_t imageBytes = 0;  // the bytes the write row sends
  // Bytes from the region's start that read equal and stay: a multiple of 4 KiB, or size when
  // the whole region holds its image and is erased beyond it.
  uint32_t keep = 0;
  bool proven = false;  // the reads that found keep may stand in for the read-back's

  bool Left() const { return keep >= size; }
  // The bytes of the image that the read-back need not read again.
  uint32_t ProvenBytes() const;
};

// "image 136: differs from 0x3C3000: erased and written from there", one line per region for
// the run log.
std::string RegionCheckLine(const RegionCheck& region);

}  // namespace r9
