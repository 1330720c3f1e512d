#pragma once
// Per-version facts of QR Code symbols (ISO/IEC 18004): sizes, codeword counts, block layout
// and alignment pattern positions.

#include <vector>

#include "qr/qr.h"

namespace velon::qr {

int sideLength(int version);

// Modules left for codewords once every function pattern and the format and version areas are
// taken; the last (count mod 8) of them are remainder bits.
int dataModuleCount(int version);

int totalCodewords(int version);

struct BlockLayout {
  int blocks = 0;
  int eccPerBlock = 0;
};

BlockLayout blockLayout(int version, Level level);

int dataCodewords(int version, Level level);

// Row and column coordinates of alignment pattern centres; empty for version 1.
std::vector<int> alignmentCentres(int version);

}  // namespace velon::qr
