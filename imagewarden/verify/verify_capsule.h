// VerifyCapsule and its parts: range collection, the firmware-ID search and
// the platform-tag check.
#pragma once

#include "imagewarden/verify/capsule.h"

namespace imagewarden {

// Header fields, read from the driver's copy of the capsule.
struct CapsuleHeader {
  UINT32 CapsuleImageSize;
  UINT16 ImageOffset;
  UINT16 LayoutOffset;
};

// What the image signature covers: the signed areas in table order, then the
// layout table through its ending entry. Every range lies inside the capsule
// the ranges were collected from.
struct ImageRanges {
  UINTN Count;         // signed areas + 1
  UINTN TableEntries;  // entries through the ending one
  const VOID* Start[kMaxLayoutEntries + 1];
  UINTN Length[kMaxLayoutEntries + 1];
};

// Walks the table at capsule + LayoutOffset. FALSE on any bound failure or
// when none of the first 20 entries ends the table.
BOOLEAN CollectImageRanges(const UINT8* Capsule, const CapsuleHeader& Header, ImageRanges* Ranges);

// First "$FID" word at a multiple of 4 bytes from AreaStart whose 4 bytes lie
// inside the area, or null.
const UINT8* FindFidRecord(const UINT8* AreaStart, UINTN AreaLength);

// TRUE when the first firmware-ID record found in the signed areas (table
// order) carries PlatformTag, with the tag inside that same area.
BOOLEAN CheckFirmwareId(const ImageRanges& Ranges);

// Copies CapsuleImageSize bytes (read once, checked against MaxImageSize)
// into the service's SMRAM buffer and runs every check and both hashes on
// that copy; the caller's buffer is not read again.
EFI_STATUS EFIAPI VerifyCapsule(const VOID* Capsule);

}  // namespace imagewarden
