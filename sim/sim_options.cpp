/*
 * Turns the comma-separated key=value option string into a SimOptions. ParseSimOptions splits and
 * trims the items, refuses any key given twice except fault, and passes each pair to ApplyItem.
 * ApplyItem dispatches on the key to small whole-string parsers for numbers, hex bytes, stamp
 * presets, frame kinds, scopes and aimed faults. The name tables map text to enum values by
 * position, so their order has to match HostFrameKind and FaultKind. Every item is applied to a
 * copy, so a failure anywhere leaves the caller's options untouched.
 */
#include "sim/sim_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include "firmware/image_set.h"
#include "sim/stamps.h"

namespace r9 {

namespace {

// Indexed by HostFrameKind value; the last entry, other, names the one kind that aimed faults may
// not target.
constexpr const char* kKindNames[kHostFrameKindCount] = {"identity", "enter",  "write",         "erase", "read",
                                                         "finish",   "status", "host-identity", "other"};
// Indexed by FaultKind value: ParseFault casts the matching index straight to the enum.
constexpr const char* kFaultNames[] = {"drop",   "error",  "late", "dup",   "corrupt",
                                       "silent", "reject", "lose", "stale", "cut"};

// Strips only spaces and tabs from both ends; an all-blank string gives an empty result.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Always returns at least one part. An empty string gives one empty part, and 'a,,b' gives three
// parts with an empty middle one, which the callers then reject.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Whole-string conversions: trailing garbage, signs where none belong and overflow all fail.
bool ParseUnsigned(const std::string& s, uint64_t* value) {
  // Digits only, so signs, spaces and hex are refused. More than 20 digits cannot fit in 64 bits,
  // and a 20-digit value above the maximum makes strtoull set ERANGE.
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

bool ParseDouble(const std::string& s, double* value) {
  // Only digits and dots are allowed, so negative values, exponents, 'inf' and 'nan' never parse.
  // A lone '.' or '1.2.3' leaves text after strtod's end and fails.
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

// Four SysEx data bytes as 8 hex digits.
bool ParseFourBytes(const std::string& s, std::array<uint8_t, 4>* bytes) {
  if (s.size() != 8) return false;
  std::array<uint8_t, 4> b{};
  for (size_t i = 0; i < 8; ++i) {
    const char c = s[i];
    int nibble;
    if (c >= '0' && c <= '9')
      nibble = c - '0';
    else if (c >= 'a' && c <= 'f')
      nibble = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      nibble = c - 'A' + 10;
    else
      return false;
    // Two hex digits per byte, high nibble first: '3A000500' gives 3A 00 05 00.
    b[i / 2] = uint8_t(b[i / 2] << 4 | nibble);
  }
  // Each byte must be below 0x80 because SysEx data bytes carry only seven bits.
  for (uint8_t v : b)
    if (v >= 0x80) return false;
  *bytes = b;
  return true;
}

bool ParseStamp(const std::string& s, StampPreset* preset) {
  if (s == "same")
    *preset = StampPreset::kSame;
  else if (s == "old")
    *preset = StampPreset::kOld;
  else if (s == "erased")
    *preset = StampPreset::kErased;
  else
    return false;
  return true;
}

bool ParseKindName(const std::string& s, HostFrameKind* kind) {
  for (size_t i = 0; i < kHostFrameKindCount; ++i) {
    if (s == kKindNames[i]) {
      *kind = static_cast<HostFrameKind>(i);
      return true;
    }
  }
  return false;
}

// KIND[/MS]@[FRAMEKIND:]N[-M], e.g. "error@write:3", "drop@7", "error@erase:1-6", "late/999@write:2".
bool ParseFault(const std::string& s, AimedFault* fault, std::string* why) {
  // Trace of 'late/999@write:2': kindText 'late/999' yields millis 999 and kind late. Target
  // 'write:2' sets frameKind to Write-block with anyKind false, and '2' then gives first = last =
  // 2.
  const size_t at = s.find('@');
  if (at == std::string::npos) {
    *why = "expected KIND@[FRAMEKIND:]N[-M]";
    return false;
  }
  std::string kindText = s.substr(0, at);
  std::string target = s.substr(at + 1);
  AimedFault f;
  if (const size_t slash = kindText.find('/'); slash != std::string::npos) {
    uint64_t ms = 0;
    const std::string kind = kindText.substr(0, slash);
    // A delay must be whole milliseconds, at most 86400000, and only late and dup take one.
    // Without a delay, millis stays -1 and the options' late-ms or dup-ms apply.
    if (!ParseUnsigned(kindText.substr(slash + 1), &ms) || ms > 86400000 || (kind != "late" && kind != "dup")) {
      *why = "a delay '/MS' goes with late or dup, in whole milliseconds";
      return false;
    }
    f.millis = double(ms);
    kindText = kind;
  }
  bool known = false;
  for (size_t i = 0; i < sizeof kFaultNames / sizeof kFaultNames[0]; ++i) {
    if (kindText == kFaultNames[i]) {
      f.kind = static_cast<FaultKind>(i);
      known = true;
    }
  }
  if (!known) {
    std::string kinds;
    for (const char* name : kFaultNames) kinds += (kinds.empty() ? "" : ", ") + std::string(name);
    *why = "unknown fault kind '" + kindText + "' (" + kinds + ")";
    return false;
  }
  const size_t colon = target.find(':');
  if (colon != std::string::npos) {
    const std::string frameKind = target.substr(0, colon);
    // other cannot be aimed at; the message's list leaves it out by stopping one entry short of
    // the table's end.
    if (!ParseKindName(frameKind, &f.frameKind) || f.frameKind == HostFrameKind::kOther) {
      std::string kinds;
      for (size_t i = 0; i + 1 < kHostFrameKindCount; ++i) kinds += (i ? ", " : "") + std::string(kKindNames[i]);
      *why = "unknown frame kind '" + frameKind + "' (" + kinds + ")";
      return false;
    }
    f.anyKind = false;
    target = target.substr(colon + 1);
  }
  const size_t dash = target.find('-');
  uint64_t first = 0, last = 0;
  const std::string firstText = target.substr(0, dash);
  const std::string lastText = dash == std::string::npos ? firstText : target.substr(dash + 1);
  // Without a dash, first and last are the same number. '3-' or '-3' leaves an empty side, which
  // ParseUnsigned refuses, and 0 or a reversed range is refused too.
  if (!ParseUnsigned(firstText, &first) || !ParseUnsigned(lastText, &last) || first == 0 || last < first ||
      last > UINT32_MAX) {
    *why = "the frame number '" + target + "' is neither a number from 1 nor a range N-M with M >= N";
    return false;
  }
  f.first = uint32_t(first);
  f.last = uint32_t(last);
  *fault = f;
  return true;
}

bool ParseScope(const std::string& s, uint32_t* scope) {
  // all sets one bit per kind, bits 0 to 8, including status and other; a '+' list may name those
  // two as well.
  if (s == "all") {
    uint32_t all = 0;
    for (size_t i = 0; i < kHostFrameKindCount; ++i) all |= 1u << i;
    *scope = all;
    return true;
  }
  uint32_t bits = 0;
  // An empty value splits into one empty name, which matches no kind, so 'scope=' is refused.
  for (const std::string& name : Split(s, '+')) {
    HostFrameKind kind;
    if (!ParseKindName(name, &kind)) return false;
    bits |= KindBit(kind);
  }
  *scope = bits;
  return true;
}

// Applies one key=value item to *o; on failure sets *error.
bool ApplyItem(const std::string& key, const std::string& value, SimOptions* o, std::string* error) {
  auto bad = [&](const std::string& expected) {
    *error = "bad value '" + value + "' for key '" + key + "': expected " + expected;
    return false;
  };
  // ParseDouble already refuses signs, so checking v > 1 alone keeps the probability within 0 to
  // 1.
  auto probability = [&](double* p) {
    double v;
    if (!ParseDouble(value, &v) || v > 1) return bad("a probability from 0 to 1");
    *p = v;
    return true;
  };
  auto millis = [&](double* ms) {
    double v;
    if (!ParseDouble(value, &v)) return bad("milliseconds, 0 or more");
    *ms = v;
    return true;
  };

  // A stamp key is matched against kStampPlaces. The fields array below is indexed by the same
  // position i, so its boot, system, preset, submcu order has to match kStampPlaces.
  for (size_t i = 0; i < kStampPlaces.size(); ++i) {
    const StampPlace& place = kStampPlaces[i];
    if (key != place.key) continue;
    StampPreset p;
    if (!ParseStamp(value, &p)) return bad("same, old or erased");
    uint8_t stamp[4];
    // The carried stamp comes out of the image, so a build without it cannot preset it.
    if (p == StampPreset::kSame && LoadImageBytes(place.image, place.offset, 4, stamp) != 0) {
      *error = "key '" + key + "': same needs the carried image " + std::to_string(place.image) + ", which is missing";
      return false;
    }
    StampPreset* const fields[] = {&o->boot, &o->system, &o->preset, &o->submcu};
    *fields[i] = p;
    return true;
  }
  if (key == "preset-read") {
    if (value == "ok")
      o->presetRead = PresetRead::kOk;
    else if (value == "fail")
      o->presetRead = PresetRead::kFail;
    else if (value == "fail-once")
      o->presetRead = PresetRead::kFailOnce;
    else
      return bad("ok, fail or fail-once");
    return true;
  }
  if (key == "mode") {
    if (value == "update")
      o->startInUpdateMode = true;
    else if (value == "normal")
      o->startInUpdateMode = false;
    else
      return bad("update or normal");
    return true;
  }
  if (key == "identity" || key == "revision") {
    std::array<uint8_t, 4> bytes;
    if (!ParseFourBytes(value, &bytes)) return bad("8 hex digits, each byte below 80");
    (key == "identity" ? o->identity : o->revision) = bytes;
    return true;
  }
  if (key == "drop") return probability(&o->dropProbability);
  if (key == "errors") return probability(&o->errorProbability);
  if (key == "late") return probability(&o->lateProbability);
  if (key == "dup") return probability(&o->duplicateProbability);
  if (key == "corrupt") return probability(&o->corruptProbability);
  if (key == "rejects") return probability(&o->rejectProbability);
  if (key == "scope") {
    if (!ParseScope(value, &o->randomScope))
      return bad("frame kinds joined by '+' (identity, enter, write, erase, read, finish), or all");
    return true;
  }
  if (key == "seed") {
    uint64_t v;
    if (!ParseUnsigned(value, &v)) return bad("an unsigned integer");
    o->seed = v;
    return true;
  }
  if (key == "fault") {
    AimedFault f;
    std::string why;
    if (!ParseFault(value, &f, &why)) {
      *error = "bad value '" + value + "' for key 'fault': " + why;
      return false;
    }
    o->faults.push_back(f);
    return true;
  }
  if (key == "silent-after") {
    uint64_t v;
    // 0 is refused because silentAfter 0 means never; values above 32 bits are refused before the
    // narrowing cast.
    if (!ParseUnsigned(value, &v) || v == 0 || v > UINT32_MAX) return bad("a host frame number from 1");
    o->silentAfter = uint32_t(v);
    return true;
  }
  if (key == "max-read") {
    uint64_t v;
    // Bounded by kMaxBlockData; 0 is refused because maxRead 0 means no limit.
    if (!ParseUnsigned(value, &v) || v == 0 || v > kMaxBlockData) return bad("a number of bytes from 1 to 16383");
    o->maxRead = uint32_t(v);
    return true;
  }
  if (key == "split") {
    uint64_t v;
    if (!ParseUnsigned(value, &v) || v == 0 || v > 8192) return bad("a number of bytes from 1 to 8192");
    o->splitBytes = uint32_t(v);
    return true;
  }
  if (key == "long-read") {
    if (value == "refuse")
      o->longReadShort = false;
    else if (value == "short")
      o->longReadShort = true;
    else
      return bad("refuse or short");
    return true;
  }
  if (key == "unerased") {
    if (value == "refuse")
      o->unerasedAnd = false;
    else if (value == "and")
      o->unerasedAnd = true;
    else
      return bad("refuse or and");
    return true;
  }
  if (key == "late-ms") return millis(&o->lateMillis);
  if (key == "dup-ms") return millis(&o->duplicateMillis);
  // ideal maps to 0, which the timing model treats as unlimited. A numeric value must be at least
  // 1, so 0 can be given only as ideal.
  if (key == "link") {
    if (value == "ideal")
      o->linkBytesPerSecond = 0;
    else if (value == "usb")
      o->linkBytesPerSecond = 1000000;
    else if (value == "din")
      o->linkBytesPerSecond = 3125;  // 31,250 baud, 10 bits a byte
    else {
      uint64_t v;
      if (!ParseUnsigned(value, &v) || v == 0) return bad("ideal, usb, din or bytes per second");
      o->linkBytesPerSecond = double(v);
    }
    return true;
  }
  if (key == "latency") return millis(&o->latencyMillis);
  if (key == "erase-ms") return millis(&o->eraseMillisPer4K);
  if (key == "write-ms") return millis(&o->writeMillisPerBlock);
  if (key == "scale") {
    double v;
    // A negative scale cannot parse; 0 keeps full speed.
    if (!ParseDouble(value, &v)) return bad("a time scale, 0 (full speed) or more");
    o->timeScale = v;
    return true;
  }
  if (key == "flash") {
    if (value.empty()) return bad("a file name");
    o->flashFile = value;
    return true;
  }
  if (key == "name") {
    if (value.empty()) return bad("a port name");
    o->portName = value;
    return true;
  }
  *error = "unknown key '" + key + "'";
  return false;
}

}  // namespace

const char* HostFrameKindName(HostFrameKind kind) {
  const size_t i = static_cast<size_t>(kind);
  // Out-of-range values give '?' instead of reading past the table.
  return i < kHostFrameKindCount ? kKindNames[i] : "?";
}

const char* FaultKindName(FaultKind kind) {
  const size_t i = static_cast<size_t>(kind);
  return i < sizeof kFaultNames / sizeof kFaultNames[0] ? kFaultNames[i] : "?";
}

bool ParseSimOptions(const std::string& text, SimOptions* out, std::string* error) {
  // Starts from the caller's values and writes back only after every item has succeeded, so *out
  // is unchanged on any failure.
  SimOptions options = *out;
  std::set<std::string> seen;
  // Blank text applies nothing and succeeds. Otherwise an empty item, such as one left by a
  // trailing comma, or an item with nothing before '=' is an error.
  if (!Trim(text).empty()) {
    for (const std::string& rawItem : Split(text, ',')) {
      const std::string item = Trim(rawItem);
      const size_t eq = item.find('=');
      if (item.empty() || eq == std::string::npos || eq == 0) {
        *error = "bad item '" + item + "': expected key=value";
        return false;
      }
      const std::string key = Trim(item.substr(0, eq));
      const std::string value = Trim(item.substr(eq + 1));
      // Only fault may repeat; a key given twice is almost always a typo in the other one.
      if (key != "fault" && !seen.insert(key).second) {
        *error = "key '" + key + "' given twice";
        return false;
      }
      if (!ApplyItem(key, value, &options, error)) return false;
    }
  }
  *out = options;
  return true;
}

}  // namespace r9
