// zarnbios-cuse: the BIOS driver "/dev/zarnbios" as a CUSE character device.
// It answers the hardware command record, the power-on schedule and the
// hardware clock, records every request it is given in "zarnbios.record",
// and takes the clock and the requests that fail from "zarnbios.json".
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cuse_device.h"
#include "fixture_file.h"
#include "zarnplatform_files.h"

namespace {

using zarnplatform::AppendRecord;
using zarnplatform::ReadFixture;

constexpr unsigned kCommand = 0xC0904B01;   // 144-byte hardware command record
constexpr unsigned kSchedule = 0xC1344B13;  // 308-byte power-on schedule
constexpr unsigned kClock = 0xC0074B05;     // 7 bytes: seconds, minutes, hours, ...

constexpr size_t kCommandSize = 144;
constexpr size_t kCommandData = 128;
constexpr size_t kScheduleSize = 308;
constexpr size_t kScheduleEntries = 100;
constexpr size_t kClockSize = 7;

// Lower-case hex of bytes, trailing zero bytes left out.
std::string Hex(const uint8_t *bytes, size_t len) {
  while (len > 0 && bytes[len - 1] == 0) --len;
  std::string text;
  char pair[3];
  for (size_t i = 0; i < len; ++i) {
    snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

template <typename T>
T Field(const void *record, size_t offset) {
  T value;
  memcpy(&value, static_cast<const uint8_t *>(record) + offset, sizeof value);
  return value;
}

// True when the fixture names the request among those that fail.
bool Fails(const Json::Value &fixture, const char *szRequest) {
  for (const Json::Value &name : fixture["fail"]) {
    if (name.isString() && name.asString() == szRequest) return true;
  }
  return false;
}

class BiosDevice : public zarnplatform::CuseDevice {
 public:
  bool IoctlShape(unsigned request, size_t &cbIn, size_t &cbOut) override {
    switch (request) {
      case kCommand:
        cbIn = cbOut = kCommandSize;
        return true;
      case kSchedule:
        cbIn = cbOut = kScheduleSize;
        return true;
      case kClock:
        cbIn = cbOut = kClockSize;
        return true;
    }
    return false;
  }

  int Ioctl(unsigned request, uintptr_t, const void *in, void *out) override {
    Json::Value fixture;
    if (!ReadFixture(ZARNPLATFORM_ZARNBIOS_FIXTURE, fixture)) fixture = Json::objectValue;
    Json::Value entry;
    int err = 0;
    switch (request) {
      case kCommand:
        entry = Command(in);
        err = Fails(fixture, "command") ? EIO : 0;
        memcpy(out, in, kCommandSize);
        break;
      case kSchedule:
        entry = Schedule(in);
        err = Fails(fixture, "schedule") ? EIO : 0;
        memcpy(out, in, kScheduleSize);
        break;
      default:
        entry["request"] = "clock";
        err = Fails(fixture, "clock") || !Clock(fixture, static_cast<uint8_t *>(out)) ? EIO : 0;
        break;
    }
    entry["result"] = err == 0 ? 0 : -1;
    AppendRecord(ZARNPLATFORM_ZARNBIOS_RECORD, entry);
    return err;
  }

 private:
  static Json::Value Command(const void *in) {
    Json::Value entry;
    entry["request"] = "command";
    entry["code"] = static_cast<Json::Int64>(Field<int64_t>(in, 0));
    entry["length"] = static_cast<Json::Int64>(Field<int64_t>(in, 8));
    entry["data"] = Hex(static_cast<const uint8_t *>(in) + 16, kCommandData);
    return entry;
  }

  static Json::Value Schedule(const void *in) {
    Json::Value entry;
    int32_t count = Field<int32_t>(in, 0);
    entry["request"] = "schedule";
    entry["count"] = count;
    entry["enabled"] = Field<int32_t>(in, 4);
    entry["entries"] = Json::arrayValue;
    const uint8_t *entries = static_cast<const uint8_t *>(in) + 8;
    for (int32_t i = 0; i < count && static_cast<size_t>(i) < kScheduleEntries; ++i) {
      Json::Value one;
      for (int b = 0; b < 3; ++b) one.append(entries[3 * i + b]);
      entry["entries"].append(one);
    }
    return entry;
  }

  // The seven clock bytes of the fixture's "clock" array.
  static bool Clock(const Json::Value &fixture, uint8_t *out) {
    const Json::Value &clock = fixture["clock"];
    if (!clock.isArray() || clock.size() != kClockSize) return false;
    for (Json::ArrayIndex i = 0; i < kClockSize; ++i) {
      if (!clock[i].isUInt() || clock[i].asUInt() > 255) return false;
      out[i] = static_cast<uint8_t>(clock[i].asUInt());
    }
    return true;
  }
};

}  // namespace

int main() {
  BiosDevice dev;
  return zarnplatform::ServeCuseDevice("zarnbios", dev);
}
