// The driver's record keeps its last data byte as a terminator, so at most
// 127 bytes of data travel; the length field still says what the caller had.

#include <algorithm>
#include <cstring>

#include "hw_records.h"

void HWCommandRecordFill(ZarnHWCommandRecord *record, int code, int cbData, const void *pData) {
  memset(record, 0, sizeof *record);
  record->code = code;
  record->length = cbData;
  if (pData == nullptr) return;
  size_t n = static_cast<size_t>(std::clamp(cbData, 0, static_cast<int>(sizeof record->data) - 1));
  memcpy(record->data, pData, n);
}
