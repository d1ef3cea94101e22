// VerifyCapsule and its parts: range collection, the firmware-ID search and
// the platform-tag check.
#pragma once

#include "imagewarden/verify/capsule.h"

namespace imagewarden {

// Header fields, read once from caller memory before any check uses them.
struct CapsuleHeader {
  UINT32 CapsuleImageSize;
  UINT16 ImageOffset;
  UINT16 LayoutOffset;
};

// What the image signature covers: the signed areas in table order, then the
// layout table through its ending entry. The table range points at Table, a
// copy of the entries taken while they were parsed, so the bytes hashed are
// the bytes the walk decided on.
struct ImageRanges {
  UINTN Count;         // signed areas + 1
  UINTN TableEntries;  // entries through the ending one
  const VOID* Start[kMaxLayoutEntries + 1];
  UINTN Length[kMaxLayoutEntries + 1];
  UINT8 Table[kMaxLayoutEntries * kLayoutEntrySize];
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

EFI_STATUS EFIAPI VerifyCapsule(const VOID* Capsule);

}  // namespace imagewarden
