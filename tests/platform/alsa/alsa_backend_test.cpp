// The ALSA raw MIDI backend over a scripted stand-in for alsa-lib (no sound card needed): the
// lists and their names, reading through to the input port's queue, writing to the output port
// (without a drain), and the failures of a device that is missing, forbidden or unplugged.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <numeric>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "midi/dx_midi_in.h"
#include "midi/dx_midi_out.h"
#include "platform/alsa/alsa_enumeration.h"
#include "platform/alsa/alsa_transport.h"
#include "platform/backend_log.h"
#include "platform/port_name.h"
#include "tests/platform/alsa/scripted_alsa.h"
#include "tests/platform/wait_until.h"

namespace r9 {
namespace {

using Bytes = std::vector<uint8_t>;
using test::ScriptedAlsa;
using test::ScriptedCard;
using test::ScriptedDevice;
using test::WaitUntil;

// Hardware name of the only port that OneDevice creates: card 1, device 0, first subdevice, in the
// card,device,subdevice form that the list cases expect.
const std::string kDevice = "hw:1,0,0";

// Builds a SysEx frame: 0xF0 first and 0xF7 last, with every byte between masked to 7 bits, so no
// inner byte can be read as a status byte that ends the message. The seed makes two frames of the
// same length differ. For example, Frame(4) is {0xF0, 31, 62, 0xF7}, and with seed 1 the inner
// bytes become 48 and 79.
Bytes Frame(size_t length, uint8_t seed = 0) {
  Bytes bytes(length);
  // Fills only the inner positions 1 to length-2; the guard i + 1 < length keeps the loop off the
  // last byte.
  for (size_t i = 1; i + 1 < length; ++i) bytes[i] = uint8_t((i * 31 + seed * 17) & 0x7F);
  bytes.front() = 0xF0;
  bytes.back() = 0xF7;
  return bytes;
}

// Joins times copies of text; zero times gives an empty string.
std::string Repeat(const std::string& text, size_t times) {
  std::string result;
  for (size_t i = 0; i < times; ++i) result += text;
  return result;
}

// One USB device on card 1, one port in each direction.
std::vector<ScriptedCard> OneDevice(const std::string& name = "KORVEN R9") {
  // One card numbered 1, holding device 0 with the given name, one input subdevice and one output
  // subdevice, each named name plus " MIDI 1". A device with a single subdevice is listed under
  // the device's name, so the ports show as name alone.
  return {{1, {{0, name, {name + " MIDI 1"}, {name + " MIDI 1"}}}}};
}

// Asks for the input count once, then reads the caps of each index in turn. Each caps call must
// succeed, so the result is the list of names in index order, the order the list tests compare
// against.
std::vector<std::string> InNames(MidiApi& api) {
  std::vector<std::string> names;
  // Each count call enumerates again: ARescanFindsADevicePluggedInMeanwhile sees 0 and then 1 from
  // the same backend.
  const uint32_t count = api.midiInGetNumDevs();
  for (uint32_t i = 0; i < count; ++i) {
    MIDIINCAPSA caps;
    EXPECT_EQ(api.midiInGetDevCapsA(i, &caps, sizeof caps), MMSYSERR_NOERROR);
    names.emplace_back(caps.szPname);
  }
  return names;
}

// Same as InNames, for the output side.
std::vector<std::string> OutNames(MidiApi& api) {
  std::vector<std::string> names;
  const uint32_t count = api.midiOutGetNumDevs();
  for (uint32_t i = 0; i < count; ++i) {
    MIDIOUTCAPSA caps;
    EXPECT_EQ(api.midiOutGetDevCapsA(i, &caps, sizeof caps), MMSYSERR_NOERROR);
    names.emplace_back(caps.szPname);
  }
  return names;
}

// The buffer starts zeroed, so a call that writes nothing yields an empty string instead of
// garbage.
std::string InErrorText(MidiApi& api, MMRESULT code) {
  char text[512] = {};
  api.midiInGetErrorTextA(code, text, sizeof text);
  return text;
}

std::string OutErrorText(MidiApi& api, MMRESULT code) {
  char text[512] = {};
  api.midiOutGetErrorTextA(code, text, sizeof text);
  return text;
}

// alsa_ is declared before backend_, so it is built first and destroyed last and outlives
// everything that calls into it. TearDown still releases the ports and the backend first, so that
// the resource checks see the final state.
class AlsaBackendTest : public testing::Test {
 protected:
  // The port objects hold a reference to *backend_, so they must go before the backend does.
  void TearDown() override {
    in_.reset();
    out_.reset();
    backend_.reset();
    // Whatever the test did, the backend gave every resource back and never touched a
    // stream after closing it.
    EXPECT_EQ(alsa_.OpenStreams(), 0);
    EXPECT_EQ(alsa_.OpenControls(), 0);
    EXPECT_EQ(alsa_.LiveInfos(), 0);
    EXPECT_FALSE(alsa_.UsedAfterClose());
  }

  // An ASSERT inside a helper ends only the helper. After a failed open the calling test goes on
  // with in_ set but not open.
  void OpenInput() {
    in_ = std::make_unique<CDxMidiIn>(*backend_);
    ASSERT_EQ(in_->GetDeviceCount(), 1u);
    ASSERT_TRUE(in_->Open(0));
    // The second argument picks the direction: true for input, false for output (OpenOutput).
    ASSERT_TRUE(alsa_.IsOpen(kDevice, true));
  }
  void OpenOutput() {
    out_ = std::make_unique<CDxMidiOut>(*backend_);
    ASSERT_EQ(out_->GetDeviceCount(), 1u);
    ASSERT_TRUE(out_->Open(0));
    ASSERT_TRUE(alsa_.IsOpen(kDevice, false));
  }
  // Sends a copy, because the header points at writable bytes and the frame is const. The copy
  // dies when Send returns, so SendLongMessage must be finished with the bytes by then. The write
  // tests check exactly this: Written matches right after the call.
  bool Send(const Bytes& frame) {
    Bytes copy = frame;
    MIDIHDR header;
    header.lpData = reinterpret_cast<char*>(copy.data());
    header.dwBufferLength = uint32_t(copy.size());
    return out_->SendLongMessage(&header);
  }

  ScriptedAlsa alsa_;
  // The backend is built when the fixture is, before any SetCards. Tests that add cards later
  // depend on it not keeping an earlier port list.
  std::unique_ptr<AlsaMidiBackend> backend_ = std::make_unique<AlsaMidiBackend>(ScriptedAlsa::Lib());
  std::unique_ptr<CDxMidiIn> in_;
  std::unique_ptr<CDxMidiOut> out_;
};

// --- Names ---

struct NameCase {
  // Shown by PrintTo and used as the test name.
  const char* label;
  // Index into kTexts.
  size_t text;
  // Byte limit for the cut; CopyPortName gets one more byte for the terminator.
  size_t maxBytes;
  // Expected length of the prefix, in bytes.
  size_t length;
};

// Makes failure messages and test names show the label and not the raw struct bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class Utf8PrefixTest : public testing::TestWithParam<NameCase> {};

// By byte structure: index 0 is plain ASCII, 1 is an ASCII byte and then a three-byte character (4
// bytes), 2 is a four-byte character and then an ASCII byte (5 bytes), 3 is empty.
const char* const kTexts[] = {"abc", "a\xE3\x81\x82", "\xF0\x9F\x98\x80x", ""};

// Checks both the cut and the copy into a fixed field. The field is filled with 'z' first, so
// reading it as a C string only matches if CopyPortName wrote a terminator right after length
// bytes. The largest limit, 5, needs 6 bytes, which fits the 8-byte field.
TEST_P(Utf8PrefixTest, NeverEndsInsideACharacter) {
  const NameCase& c = GetParam();
  EXPECT_EQ(CutAtUtf8Boundary(kTexts[c.text], c.maxBytes).size(), c.length);
  char field[8];
  std::memset(field, 'z', sizeof field);
  CopyPortName(kTexts[c.text], field, c.maxBytes + 1);
  EXPECT_EQ(std::string(field), std::string(kTexts[c.text], c.length));
}

// For example, ThreeByteCharLeftOutWhole: text 1 with a limit of 3 would keep 'a' plus two bytes
// of a three-byte character, so the cut falls back to 1 byte. FourByteCharLeftOut: a limit of 3
// cannot hold the leading four-byte character, so nothing is kept.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8PrefixTest,
                         testing::Values(NameCase{"AsciiFits", 0, 5, 3}, NameCase{"AsciiCut", 0, 2, 2},
                                         NameCase{"ThreeByteCharFits", 1, 4, 4},
                                         NameCase{"ThreeByteCharLeftOutWhole", 1, 3, 1},
                                         NameCase{"ThreeByteCharCutAfterLead", 1, 2, 1},
                                         NameCase{"FourByteCharLeftOut", 2, 3, 0},
                                         NameCase{"FourByteCharFits", 2, 4, 4}, NameCase{"Empty", 3, 5, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

// One port as listed: the name shown to the user and its hardware name. The defaulted == lets
// whole vectors be compared.
struct Listed {
  std::string name;
  std::string hw;
  bool operator==(const Listed&) const = default;
};

void PrintTo(const Listed& listed, std::ostream* os) { *os << listed.name << " @ " << listed.hw; }

// Cards to script, and the expected inputs and outputs in listing order.
struct ListCase {
  const char* label;
  std::vector<ScriptedCard> cards;
  std::vector<Listed> inputs;
  std::vector<Listed> outputs;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.label; }

// Combines the backend fixture and its TearDown checks with a parameter.
class AlsaListTest : public AlsaBackendTest, public testing::WithParamInterface<ListCase> {};

TEST_P(AlsaListTest, ListsEverySubdeviceInOrderAndNamesIt) {
  const ListCase& c = GetParam();
  alsa_.SetCards(c.cards);
  // Enumerates straight through the library table, apart from backend_, and then checks that the
  // backend's lists agree.
  const AlsaPortList list = EnumerateAlsaPorts(ScriptedAlsa::Lib());
  std::vector<Listed> inputs;
  std::vector<Listed> outputs;
  for (const AlsaPort& port : list.inputs) inputs.push_back({port.name, port.HardwareName()});
  for (const AlsaPort& port : list.outputs) outputs.push_back({port.name, port.HardwareName()});
  EXPECT_EQ(inputs, c.inputs);
  EXPECT_EQ(outputs, c.outputs);

  // The driver's lists show the same names, in the same order.
  std::vector<std::string> inNames;
  std::vector<std::string> outNames;
  for (const Listed& listed : c.inputs) inNames.push_back(listed.name);
  for (const Listed& listed : c.outputs) outNames.push_back(listed.name);
  // The driver's device index i is position i of the enumeration.
  EXPECT_EQ(InNames(*backend_), inNames);
  EXPECT_EQ(OutNames(*backend_), outNames);
}

const std::string kJapanese = "\xE3\x82\xB3\xE3\x83\xAB\xE3\x83\x99\xE3\x83\xB3 R9";  // katakana and " R9"

// SeveralSubdevices: the one input subdevice takes the device's name, while the three outputs each
// take their own. CardsThenDevices: cards scripted as 2 and then 0 come out card 0 first, and
// devices and subdevices ascend. Device 3 has no outputs, so it is missing there. Device 0 has two
// inputs named a and b, and one output listed as C2D0. The third field of a card, -EACCES, makes
// opening it fail. Unnamed subdevices become "Dev 1" and "Dev 2", numbered from 1, while hw counts
// them from 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlsaListTest,
    testing::Values(
        ListCase{"NoCard", {}, {}, {}},
        ListCase{"UsbDeviceIsNamedByItsProduct", OneDevice(), {{"KORVEN R9", "hw:1,0,0"}}, {{"KORVEN R9", "hw:1,0,0"}}},
        ListCase{"SeveralSubdevicesAreNamedEachByItsOwnName",
                 {{0, {{0, "Multi", {"Multi In"}, {"Port A", "Port B", "Port C"}}}}},
                 {{"Multi", "hw:0,0,0"}},
                 {{"Port A", "hw:0,0,0"}, {"Port B", "hw:0,0,1"}, {"Port C", "hw:0,0,2"}}},
        ListCase{"CardsThenDevicesThenSubdevicesInAscendingOrder",
                 {{2, {{1, "C2D1", {"x"}, {"x"}}, {0, "C2D0", {"a", "b"}, {"y"}}}}, {0, {{3, "C0D3", {"z"}, {}}}}},
                 {{"C0D3", "hw:0,3,0"}, {"a", "hw:2,0,0"}, {"b", "hw:2,0,1"}, {"C2D1", "hw:2,1,0"}},
                 {{"C2D0", "hw:2,0,0"}, {"C2D1", "hw:2,1,0"}}},
        ListCase{
            "ADirectionWithoutPortsIsLeftOut", {{0, {{0, "Out Only", {}, {"o"}}}}}, {}, {{"Out Only", "hw:0,0,0"}}},
        ListCase{"ACardThatCannotBeOpenedIsSkipped",
                 {{0, {{0, "Hidden", {"h"}, {"h"}}}, -EACCES}, {1, {{0, "Shown", {"s"}, {"s"}}}}},
                 {{"Shown", "hw:1,0,0"}},
                 {{"Shown", "hw:1,0,0"}}},
        ListCase{"SubdevicesWithoutNamesAreNumbered",
                 {{0, {{2, "Dev", {"", ""}, {}}}}},
                 {{"Dev 1", "hw:0,2,0"}, {"Dev 2", "hw:0,2,1"}},
                 {}},
        ListCase{"Utf8NamesAsTheyAre", OneDevice(kJapanese), {{kJapanese, "hw:1,0,0"}}, {{kJapanese, "hw:1,0,0"}}}),
    [](const auto& info) { return std::string(info.param.label); });

// The name is 100 three-byte letters, 300 bytes. It must fit kMaxPnameLen - 1 bytes, one byte
// being left for the terminator, and it is cut to whole letters. With a 31-byte room, for example,
// 10 letters (30 bytes) are kept.
TEST_F(AlsaBackendTest, ALongNameIsCutAtACharacterBoundary) {
  const std::string letter = "\xE3\x81\x82";  // three bytes
  alsa_.SetCards(OneDevice(Repeat(letter, 100)));
  const std::string expected = Repeat(letter, (kMaxPnameLen - 1) / 3);
  EXPECT_EQ(InNames(*backend_), std::vector<std::string>{expected});
  EXPECT_EQ(OutNames(*backend_), std::vector<std::string>{expected});
}

// The count before SetCards is 0; InNames counts again and finds the device added since.
TEST_F(AlsaBackendTest, ARescanFindsADevicePluggedInMeanwhile) {
  EXPECT_EQ(backend_->midiInGetNumDevs(), 0u);
  alsa_.SetCards(OneDevice());
  EXPECT_EQ(InNames(*backend_), std::vector<std::string>{"KORVEN R9"});
}

// Card 0's control refuses with -EACCES. No ports are listed, but LastProblem names the card,
// gives the system's text for the error, and mentions the "audio" group. Only these substrings are
// checked.
TEST_F(AlsaBackendTest, AnUnreadableCardIsExplained) {
  alsa_.SetCards({{0, {{0, "Hidden", {"h"}, {"h"}}}, -EACCES}});
  EXPECT_EQ(backend_->midiInGetNumDevs(), 0u);
  const std::string problem = backend_->LastProblem();
  EXPECT_NE(problem.find("hw:0"), std::string::npos) << problem;
  EXPECT_NE(problem.find("Permission denied"), std::string::npos) << problem;
  EXPECT_NE(problem.find("audio"), std::string::npos) << problem;
}

// The handler that the backend set in the library is called as the library would call it (file,
// line, function, error, printf format, argument). It must print nothing on stderr.
TEST_F(AlsaBackendTest, TheLibrarysOwnMessagesAreSilenced) {
  const AlsaErrorHandler handler = alsa_.ErrorHandler();
  ASSERT_NE(handler, nullptr);
  testing::internal::CaptureStderr();
  handler("confmisc.c", 767, "parse_card", -ENOENT, "cannot find card '%s'", "0");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// --- Reading ---

struct ReadCase {
  // Shown by PrintTo and used as the test name.
  const char* label;
  // Chunks handed to the input stream in order, each one a separate read.
  std::vector<Bytes> reads;
  std::vector<Bytes> sysex;      // the input port's queue
  // For example, 0x90 0x40 0x7F packs to 0x7F4090.
  std::vector<uint32_t> shorts;  // status | d1 << 8 | d2 << 16
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

class AlsaReadTest : public AlsaBackendTest, public testing::WithParamInterface<ReadCase> {};

// Feeds the reads, waits for the marker, then compares the SysEx queue and the short messages with
// the case.
TEST_P(AlsaReadTest, TheByteStreamReachesTheInputPortAsMessages) {
  const ReadCase& c = GetParam();
  alsa_.SetCards(OneDevice());
  OpenInput();
  // The input stream must be opened non-blocking.
  EXPECT_TRUE(alsa_.OpenMode(kDevice, true) & kAlsaRawMidiNonBlock);
  for (const Bytes& read : c.reads) alsa_.Deliver(kDevice, read);
  // A last message marks the end: everything before it has been delivered once it is there.
  const Bytes marker = {0xF0, 0x7E, 0x00, 0xF7};
  alsa_.Deliver(kDevice, marker);
  std::vector<Bytes> sysex;
  // Empties the queue on each poll and keeps what it collected across polls. Each entry is copied
  // before PopSysEx, because the peeked pointer refers to the queue's own storage.
  ASSERT_TRUE(WaitUntil([&] {
    size_t length = 0;
    while (const uint8_t* data = in_->PeekSysEx(&length)) {
      sysex.emplace_back(data, data + length);
      in_->PopSysEx();
    }
    return !sysex.empty() && sysex.back() == marker;
  }));
  // Drops the marker so that only the case's own messages are compared.
  sysex.pop_back();
  EXPECT_EQ(sysex, c.sysex);
  std::vector<uint32_t> shorts;
  uint8_t bytes[3];
  while (in_->ReadShortMessage(bytes, 3) == 3) shorts.push_back(bytes[0] | bytes[1] << 8 | bytes[2] << 16);
  EXPECT_EQ(shorts, c.shorts);
}

// An 18742-byte frame is delivered in 100-byte reads: 188 reads, the last one 42 bytes. The queue
// is expected to hold the frame in kReceiveBufferSize pieces, each its own entry, the last one
// shorter. Only the first piece starts with 0xF0 and only the last ends with 0xF7.
ReadCase LargeSysExInSmallReads() {
  const Bytes frame = Frame(18742, 3);
  ReadCase c{"ALargeSysExInSmallReadsFillsTheReceiveBuffersInTurn", {}, {}, {}};
  for (size_t at = 0; at < frame.size(); at += 100) {
    // std::min keeps the last slice inside the frame.
    c.reads.emplace_back(frame.begin() + ptrdiff_t(at), frame.begin() + ptrdiff_t(std::min(at + 100, frame.size())));
  }
  for (size_t at = 0; at < frame.size(); at += CDxMidiIn::kReceiveBufferSize) {
    const size_t end = std::min(at + CDxMidiIn::kReceiveBufferSize, frame.size());
    c.sysex.emplace_back(frame.begin() + ptrdiff_t(at), frame.begin() + ptrdiff_t(end));
  }
  return c;
}

// RunningStatus: after 0x90 0x40 0x7F, the bare 0x41 0x00 reuses status 0x90 and gives 0x004190;
// then 0x80 brings a new status. AStatusByteCutsASysExShort: 0x90 ends the open SysEx, which is
// queued without 0xF7, and starts a note message. RealTime: 0xF8 and 0xFE are taken out of the
// SysEx and arrive as short messages.
INSTANTIATE_TEST_SUITE_P(Cases, AlsaReadTest,
                         testing::Values(ReadCase{"ASysExSplitOverReadsArrivesWhole",
                                                  {{0xF0, 0x7D, 0x01}, {0x02, 0x03}, {0x04, 0xF7}},
                                                  {{0xF0, 0x7D, 0x01, 0x02, 0x03, 0x04, 0xF7}},
                                                  {}},
                                         ReadCase{"RealTimeBytesInsideASysExArriveApart",
                                                  {{0xF0, 0x7D, 0x01, 0xF8, 0x02}, {0xFE, 0x03, 0xF7}},
                                                  {{0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7}},
                                                  {0xF8, 0xFE}},
                                         ReadCase{"RunningStatus",
                                                  {{0x90, 0x40, 0x7F, 0x41}, {0x00, 0x80, 0x40, 0x00}},
                                                  {},
                                                  {0x7F4090, 0x004190, 0x004080}},
                                         ReadCase{"AStatusByteCutsASysExShort",
                                                  {{0xF0, 0x7D, 0x01, 0x02, 0x90, 0x40, 0x7F}},
                                                  {{0xF0, 0x7D, 0x01, 0x02}},
                                                  {0x7F4090}},
                                         ReadCase{"TwoMessagesInOneRead",
                                                  {{0xF0, 0x01, 0xF7, 0xF0, 0x02, 0xF7}},
                                                  {{0xF0, 0x01, 0xF7}, {0xF0, 0x02, 0xF7}},
                                                  {}},
                                         LargeSysExInSmallReads()),
                         [](const auto& info) { return std::string(info.param.label); });

// --- Writing ---

struct WriteCase {
  const char* label;
  // Length of the first frame sent.
  size_t frameLength;
  // The results that successive write calls give: a positive count is the bytes taken, a negative
  // value is an error code, and 0 means nothing was taken.
  std::deque<long> writes;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.label; }

class AlsaWriteTest : public AlsaBackendTest, public testing::WithParamInterface<WriteCase> {};

// A long send returns only once the whole frame is in the stream, across any scripted partial
// writes, and no drain is ever called.
TEST_P(AlsaWriteTest, ALongSendWritesTheWholeMessageAndNeverDrains) {
  const WriteCase& c = GetParam();
  alsa_.SetCards(OneDevice());
  OpenOutput();
  // The output stream must be opened non-blocking too.
  EXPECT_TRUE(alsa_.OpenMode(kDevice, false) & kAlsaRawMidiNonBlock);
  alsa_.ScriptWrites(kDevice, c.writes);
  const Bytes first = Frame(c.frameLength, 1);
  const Bytes second = Frame(9, 2);
  ASSERT_TRUE(Send(first));
  // Sent means written into the stream; a drain could block the writer for seconds.
  EXPECT_EQ(alsa_.Written(kDevice), first);
  ASSERT_TRUE(Send(second));
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(alsa_.Written(kDevice), both);
  EXPECT_TRUE(alsa_.Drains(kDevice).empty());
}

// Alternates 97 bytes taken with no room, 200 times. 193 full writes carry 18721 bytes, so the
// 18742-byte frame needs a 194th write for its last 21.
std::deque<long> ManyPartialWrites() {
  std::deque<long> writes;
  for (int i = 0; i < 200; ++i) {
    writes.push_back(97);
    writes.push_back(-EAGAIN);
  }
  return writes;
}

// PartialWritesAndNoRoom: the script takes 5+3+1+0+7 = 16 of the 40 bytes. -EAGAIN, -EINTR and 0
// are retried, and the case expects the other 24 bytes to go out once the script is used up.
INSTANTIATE_TEST_SUITE_P(Cases, AlsaWriteTest,
                         testing::Values(WriteCase{"OneWrite", 40, {}},
                                         WriteCase{"PartialWritesAndNoRoom", 40, {5, -EAGAIN, 3, -EINTR, 1, 0, 7}},
                                         WriteCase{"AFrameOfTheLargestBlockInPieces", 18742, ManyPartialWrites()}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(AlsaBackendTest, AShortSendIsWrittenWhole) {
  alsa_.SetCards(OneDevice());
  OpenOutput();
  // The device takes 2 bytes and then has no room, so the third byte needs a later write.
  alsa_.ScriptWrites(kDevice, {2, -EAGAIN});
  ASSERT_TRUE(out_->SendShortMessage(0x90, 0x40, 0x7F));
  // The test waits for the third byte rather than checking right after SendShortMessage returns.
  ASSERT_TRUE(WaitUntil([&] { return alsa_.Written(kDevice).size() == 3; }));
  EXPECT_EQ(alsa_.Written(kDevice), (Bytes{0x90, 0x40, 0x7F}));
  EXPECT_TRUE(alsa_.Drains(kDevice).empty());
}

// The device takes 10 bytes and then nothing, so the send fails at its 1000 ms bound. Once the
// device is unstuck, the rest of the stuck frame (30 bytes) is never written, and the next frame
// follows the 10 bytes directly.
TEST_F(AlsaBackendTest, ASendThatFindsNoRoomFailsInTimeAndThePortGoesOn) {
  alsa_.SetCards(OneDevice());
  OpenOutput();
  // Long enough for the driver's thread to take the frame on a loaded machine: the first 10
  // bytes must reach the device before the bound ends the send.
  out_->SetSendTimeout(1000);
  alsa_.ScriptWrites(kDevice, {10});
  alsa_.Stick(kDevice);
  const Bytes stuck = Frame(40, 1);
  EXPECT_FALSE(Send(stuck));
  EXPECT_EQ(alsa_.Written(kDevice), Bytes(stuck.begin(), stuck.begin() + 10));
  EXPECT_TRUE(alsa_.Drains(kDevice).empty());
  // The abandoned frame does not come back; the next one goes out whole.
  alsa_.Unstick(kDevice);
  const Bytes next = Frame(20, 2);
  ASSERT_TRUE(Send(next));
  Bytes expected(stuck.begin(), stuck.begin() + 10);
  expected.insert(expected.end(), next.begin(), next.end());
  EXPECT_EQ(alsa_.Written(kDevice), expected);
}

// The bound of a send holds over partial writes: a device that takes 3 bytes now and then (each
// time the writer's poll for room gives up, every 100 ms) fails the send within its bound, not
// once the whole frame has trickled out.
TEST_F(AlsaBackendTest, ADeviceThatTakesAFewBytesNowAndThenFailsTheSendWithinItsBound) {
  // Uses the transport layer directly, so the send is bounded only by its own 200 ms argument.
  alsa_.SetCards(OneDevice());
  AlsaTransport transport(ScriptedAlsa::Lib());
  TransportError error;
  const std::vector<TransportPort> ports = transport.List(true, &error);
  ASSERT_EQ(ports.size(), 1u);
  const std::unique_ptr<TransportOutput> out = transport.OpenOutput(ports[0], &error);
  ASSERT_NE(out, nullptr) << error.text;
  std::deque<long> trickle;
  // 100 pairs of 3 bytes taken and no room give 300 bytes of capacity, more than the frame. At 3
  // bytes per 100 ms wait, 150 bytes would need 50 writes and about 4.9 s, far past the 200 ms
  // bound.
  for (int i = 0; i < 100; ++i) trickle.insert(trickle.end(), {3, -EAGAIN});
  alsa_.ScriptWrites(kDevice, trickle);
  alsa_.Stick(kDevice);
  const Bytes frame = Frame(150);
  // A TransportError is true when it holds a failure, which is why the ASSERT_TRUE below expects
  // one.
  const TransportError sent = out->Send(frame.data(), frame.size(), std::chrono::milliseconds(200));
  ASSERT_TRUE(sent) << "sent once the last byte trickled out, long after the bound";
  EXPECT_NE(sent.text.find("timed out"), std::string::npos) << sent.text;
  EXPECT_LT(alsa_.Written(kDevice).size(), frame.size());
}

// After a send has timed out against a stuck device, Close must still succeed. It must close the
// stream without leaving the abandoned bytes pending in it.
TEST_F(AlsaBackendTest, ClosingWhileTheWriterWaitsForRoomDoesNotHang) {
  alsa_.SetCards(OneDevice());
  OpenOutput();
  out_->SetSendTimeout(100);
  alsa_.Stick(kDevice);
  EXPECT_FALSE(Send(Frame(40)));
  EXPECT_TRUE(out_->Close());
  EXPECT_FALSE(alsa_.IsOpen(kDevice, false));
  EXPECT_FALSE(alsa_.ClosedWithBytesPending(kDevice));
}

// The window's Exit closes the port while a worker's send waits for a device that takes
// nothing: the close returns (the send's own bound is far away), and the send fails.
TEST_F(AlsaBackendTest, ACloseDuringABlockedSendReturnsAndTheSendFails) {
  alsa_.SetCards(OneDevice());
  OpenOutput();
  // A ten-minute bound: if the send ended, it was the close that ended it.
  out_->SetSendTimeout(600000);
  alsa_.Stick(kDevice);
  // Starts at -1, so 0 afterwards proves the send ran and returned false.
  std::atomic<int> sent{-1};
  std::thread sender([&] { sent.store(Send(Frame(40)) ? 1 : 0); });
  // Waits until the sender has reached the device, so that the close really lands in the middle of
  // the send.
  ASSERT_TRUE(WaitUntil([&] { return alsa_.WriteCalls(kDevice) > 0; }));
  EXPECT_TRUE(out_->Close());
  // This join would hang if Close did not wake the blocked sender.
  sender.join();
  EXPECT_EQ(sent.load(), 0);
  EXPECT_FALSE(alsa_.IsOpen(kDevice, false));
}

// --- Failures ---

TEST_F(AlsaBackendTest, NoCardMeansEmptyListsAndNoOpen) {
  CDxMidiIn in(*backend_);
  CDxMidiOut out(*backend_);
  EXPECT_EQ(in.GetDeviceCount(), 0u);
  EXPECT_EQ(out.GetDeviceCount(), 0u);
  EXPECT_FALSE(in.Open(0));
  EXPECT_FALSE(out.Open(0));
  HMIDIIN handle = nullptr;
  EXPECT_EQ(backend_->midiInOpen(&handle, 0, nullptr, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(backend_->LastProblem(), "");
}

// err is the errno the stream open is made to fail with, result is the MMRESULT expected for it,
// and reason must appear in the error text.
struct OpenFailure {
  const char* label;
  int err;
  MMRESULT result;
  const char* reason;
};

void PrintTo(const OpenFailure& c, std::ostream* os) { *os << c.label; }

class AlsaOpenFailureTest : public AlsaBackendTest, public testing::WithParamInterface<OpenFailure> {};

// Listing still works, and only opening the stream fails. The input's text names the hardware port
// together with its listed name, and a failed open leaves no stream open.
TEST_P(AlsaOpenFailureTest, ARefusedOpenIsAClearError) {
  const OpenFailure& c = GetParam();
  alsa_.SetCards(OneDevice());
  alsa_.FailOpen(kDevice, c.err);
  ASSERT_EQ(backend_->midiInGetNumDevs(), 1u);
  ASSERT_EQ(backend_->midiOutGetNumDevs(), 1u);
  HMIDIIN in = nullptr;
  const MMRESULT inResult = backend_->midiInOpen(&in, 0, nullptr, 0, CALLBACK_NULL);
  EXPECT_EQ(inResult, c.result);
  const std::string inText = InErrorText(*backend_, inResult);
  EXPECT_NE(inText.find(kDevice + " (KORVEN R9)"), std::string::npos) << inText;
  EXPECT_NE(inText.find(c.reason), std::string::npos) << inText;
  HMIDIOUT out = nullptr;
  const MMRESULT outResult = backend_->midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL);
  EXPECT_EQ(outResult, c.result);
  EXPECT_NE(OutErrorText(*backend_, outResult).find(c.reason), std::string::npos);
  EXPECT_EQ(alsa_.OpenStreams(), 0);
  // The port classes see a failed open.
  CDxMidiIn port(*backend_);
  EXPECT_FALSE(port.Open(0));
}

// The mapping under test: EACCES and EPERM give MMSYSERR_ERROR, EBUSY gives MMSYSERR_ALLOCATED,
// ENODEV and ENOENT give MMSYSERR_NODRIVER. For EACCES the text points to the "audio" group, not
// to the system's error text.
INSTANTIATE_TEST_SUITE_P(Cases, AlsaOpenFailureTest,
                         testing::Values(OpenFailure{"NoPermission", -EACCES, MMSYSERR_ERROR, "audio"},
                                         OpenFailure{"NotPermitted", -EPERM, MMSYSERR_ERROR, "Operation not permitted"},
                                         OpenFailure{"InUse", -EBUSY, MMSYSERR_ALLOCATED, "busy"},
                                         OpenFailure{"Gone", -ENODEV, MMSYSERR_NODRIVER, "No such device"},
                                         OpenFailure{"NoSuchFile", -ENOENT, MMSYSERR_NODRIVER, "No such file"}),
                         [](const auto& info) { return std::string(info.param.label); });

// A second open of a port already open is refused as allocated. Closing a handle a second time
// reports it as invalid.
TEST_F(AlsaBackendTest, TheSamePortCannotBeOpenedTwice) {
  alsa_.SetCards(OneDevice());
  ASSERT_EQ(backend_->midiInGetNumDevs(), 1u);
  HMIDIIN first = nullptr;
  HMIDIIN second = nullptr;
  ASSERT_EQ(backend_->midiInOpen(&first, 0, nullptr, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  EXPECT_EQ(backend_->midiInOpen(&second, 0, nullptr, 0, CALLBACK_NULL), MMSYSERR_ALLOCATED);
  EXPECT_EQ(backend_->midiInClose(first), MMSYSERR_NOERROR);
  EXPECT_EQ(backend_->midiInClose(first), MMSYSERR_INVALHANDLE);
}

struct ReadFailure {
  const char* label;
  // A nonzero err is a failed read, delivered to the reader as an error.
  int err;  // the read's error; 0: the device is unplugged (its poll reports a hang-up)
  const char* reason;
};

void PrintTo(const ReadFailure& c, std::ostream* os) { *os << c.label; }

class AlsaReadFailureTest : public AlsaBackendTest, public testing::WithParamInterface<ReadFailure> {};

// Starts the reader, lets one real-time byte through, then makes the device fail. The reader
// notices on its own thread, so the test polls until midiInStart reports MMSYSERR_NODRIVER. Close
// must still succeed and close the stream.
TEST_P(AlsaReadFailureTest, AVanishedInputEndsItsReader) {
  const ReadFailure& c = GetParam();
  alsa_.SetCards(OneDevice());
  ASSERT_EQ(backend_->midiInGetNumDevs(), 1u);
  HMIDIIN handle = nullptr;
  ASSERT_EQ(backend_->midiInOpen(&handle, 0, nullptr, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  ASSERT_EQ(backend_->midiInStart(handle), MMSYSERR_NOERROR);
  alsa_.Deliver(kDevice, {0xF8});
  if (c.err != 0) {
    alsa_.DeliverError(kDevice, c.err);
  } else {
    alsa_.Unplug(kDevice);
  }
  // The reader ends, and the port says why when it is started again.
  ASSERT_TRUE(WaitUntil([&] { return backend_->midiInStart(handle) == MMSYSERR_NODRIVER; }));
  // The error text for MMSYSERR_NODRIVER carries the detail of this port's failure: its hardware
  // name and the reason.
  const std::string text = InErrorText(*backend_, MMSYSERR_NODRIVER);
  EXPECT_NE(text.find(kDevice), std::string::npos) << text;
  EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  EXPECT_EQ(backend_->midiInClose(handle), MMSYSERR_NOERROR);
  EXPECT_FALSE(alsa_.IsOpen(kDevice, true));
}

INSTANTIATE_TEST_SUITE_P(Cases, AlsaReadFailureTest,
                         testing::Values(ReadFailure{"NoDevice", -ENODEV, "No such device"},
                                         ReadFailure{"InputOutputError", -EIO, "Input/output error"},
                                         ReadFailure{"Unplugged", 0, "No such device"}),
                         [](const auto& info) { return std::string(info.param.label); });

// First closes while the reader waits on an idle stream, then reopens and closes with 5000 bytes
// in flight. Each close has to return and close the stream.
TEST_F(AlsaBackendTest, ClosingWhileTheReaderPollsDoesNotHang) {
  alsa_.SetCards(OneDevice());
  OpenInput();
  in_->Close();
  EXPECT_FALSE(alsa_.IsOpen(kDevice, true));
  // And again, now with bytes under way.
  ASSERT_TRUE(in_->Open(0));
  alsa_.Deliver(kDevice, Frame(5000));
  in_->Close();
  EXPECT_FALSE(alsa_.IsOpen(kDevice, true));
}

// Leaves an input running and an output holding a short message that the stuck device will never
// take; SendShortMsg still reports success. Destroying the backend alone must close both streams
// without leaving bytes pending.
TEST_F(AlsaBackendTest, PortsLeftOpenAreClosedWithTheBackend) {
  alsa_.SetCards(OneDevice());
  ASSERT_EQ(backend_->midiInGetNumDevs(), 1u);
  ASSERT_EQ(backend_->midiOutGetNumDevs(), 1u);
  HMIDIIN in = nullptr;
  HMIDIOUT out = nullptr;
  ASSERT_EQ(backend_->midiInOpen(&in, 0, nullptr, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  ASSERT_EQ(backend_->midiInStart(in), MMSYSERR_NOERROR);
  ASSERT_EQ(backend_->midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  alsa_.Stick(kDevice);
  ASSERT_EQ(backend_->midiOutShortMsg(out, 0x7F4090), MMSYSERR_NOERROR);
  backend_.reset();
  EXPECT_EQ(alsa_.OpenStreams(), 0);
  EXPECT_FALSE(alsa_.ClosedWithBytesPending(kDevice));
}

// After the unplug, the next long and short sends fail at once and nothing more is written. The
// error text gives the system's reason, and Close still succeeds.
TEST_F(AlsaBackendTest, AnUnpluggedOutputFailsTheNextSendAtOnce) {
  alsa_.SetCards(OneDevice());
  OpenOutput();
  ASSERT_TRUE(Send(Frame(12)));
  alsa_.Unplug(kDevice);
  EXPECT_FALSE(Send(Frame(12, 1)));
  EXPECT_FALSE(out_->SendShortMessage(0x90, 0x40, 0x7F));
  EXPECT_EQ(alsa_.Written(kDevice), Frame(12));
  EXPECT_NE(OutErrorText(*backend_, MMSYSERR_NODRIVER).find("No such device"), std::string::npos);
  EXPECT_TRUE(out_->Close());
}

struct WriteFailure {
  const char* label;
  // The scripted results of successive write calls, ending in the error under test.
  std::deque<long> writes;
  // Text that must appear in the error text and in the logged message.
  const char* reason;
};

void PrintTo(const WriteFailure& c, std::ostream* os) { *os << c.label; }

class AlsaWriteFailureTest : public AlsaBackendTest, public testing::WithParamInterface<WriteFailure> {};

// The first failure marks the port as failed. Later sends of both kinds are refused without
// another write call, and the reason is logged with an "alsa: write failed: " prefix.
TEST_P(AlsaWriteFailureTest, AFailedWriteIsAFailedSendAndEveryLaterSendFails) {
  const WriteFailure& c = GetParam();
  alsa_.SetCards(OneDevice());
  OpenOutput();
  // The failure ends the send at once; the send's own bound is never reached.
  out_->SetSendTimeout(600000);
  alsa_.ScriptWrites(kDevice, c.writes);
  EXPECT_FALSE(Send(Frame(40)));
  // Write calls made up to and including the failed send, to compare after the later sends.
  const size_t calls = alsa_.WriteCalls(kDevice);
  EXPECT_FALSE(Send(Frame(40, 1)));
  EXPECT_FALSE(out_->SendShortMessage(0x90, 0x40, 0x7F));
  EXPECT_EQ(alsa_.WriteCalls(kDevice), calls);  // refused without touching the device
  const std::string text = OutErrorText(*backend_, MMSYSERR_NODRIVER);
  EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  // Said where it happened, for the trace.
  const std::vector<std::string> log = BackendMessages();
  EXPECT_NE(std::find(log.begin(), log.end(), std::string("alsa: write failed: ") + c.reason), log.end());
  EXPECT_TRUE(out_->Close());
}

// NoDeviceHalfWay fails after 4 bytes have been taken. NoRoomThenAnError shows that -EAGAIN is
// waited out while -EIO ends the send.
INSTANTIATE_TEST_SUITE_P(Cases, AlsaWriteFailureTest,
                         testing::Values(WriteFailure{"NoDeviceHalfWay", {4, -ENODEV}, "No such device"},
                                         WriteFailure{"InputOutputError", {-EIO}, "Input/output error"},
                                         WriteFailure{"NoRoomThenAnError", {3, -EAGAIN, -EIO}, "Input/output error"}),
                         [](const auto& info) { return std::string(info.param.label); });

// --- The real library, on a machine without a sound card ---

TEST(AlsaRealLibraryTest, ListsNothingAndSaysNothingWithoutASoundCard) {
  // Captures stderr across building the backend, counting, an open and a control open, so any
  // output from the library during these shows up as a failure.
  testing::internal::CaptureStderr();
  AlsaMidiBackend backend(RealAlsaLib());
  const uint32_t inputs = backend.midiInGetNumDevs();
  const uint32_t outputs = backend.midiOutGetNumDevs();
  HMIDIIN handle = nullptr;
  // An index equal to the count is always out of range, so MMSYSERR_BADDEVICEID is expected
  // whatever the machine has.
  const MMRESULT open = backend.midiInOpen(&handle, inputs, nullptr, 0, CALLBACK_NULL);
  // A card that is not there: the library would complain on the terminal without the handler.
  AlsaCtl* ctl = nullptr;
  // A card numbered 31 is expected to be absent; the control is closed only if it did open, so
  // nothing is left open.
  const int missing = RealAlsaLib().ctl_open(&ctl, "hw:31", 0);
  if (missing >= 0) RealAlsaLib().ctl_close(ctl);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(open, MMSYSERR_BADDEVICEID);
  EXPECT_LT(missing, 0);
  int card = -1;
  // Starting from -1, card_next gives the first card, or a negative card when there is none. The
  // counts and the empty LastProblem are checked only on a machine with no card.
  if (RealAlsaLib().card_next(&card) < 0 || card < 0) {
    EXPECT_EQ(inputs, 0u);
    EXPECT_EQ(outputs, 0u);
    EXPECT_EQ(backend.LastProblem(), "");
  }
}

}  // namespace
}  // namespace r9
