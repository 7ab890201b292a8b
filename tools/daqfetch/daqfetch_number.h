// The shortest text of a float that reads back as the same float.
#ifndef DAQFETCH_NUMBER_H
#define DAQFETCH_NUMBER_H

// The longest text df_float_chars writes ("-1.1754944e-38"), and the room
// it needs: it stores whole words, and may change bytes past the text's end.
constexpr int kDfFloatMax = 15;
constexpr int kDfFloatRoom = 24;

// Writes at `p` (room for kDfFloatRoom bytes) the text std::to_chars(p, end,
// v) writes for a float with no format given, byte for byte, and returns
// its end: the fewest digits that read back as `v` (the nearest such
// number when there are several, the even one of a tie), as fixed or
// scientific notation, whichever is shorter, fixed on a tie (a fixed whole
// number shows its exact value); "inf", "nan", each with '-' when negative.
char* df_float_chars(char* p, float v);

#endif
