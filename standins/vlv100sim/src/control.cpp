// The control language of the simulated reader: one line in, one reply line out.
//   touch gen=FINGER,IMPRESSION | file=PGM   a finger lies on the reader (image fitted to 400 x 500)
//   lift                                     the finger leaves
//   sensor type=X rev=X                      model variant and revision of the configuration
//   serial=N                                 serial number of the configuration
//   fail OPCODE code=X                       the opcode is answered with an error reply
//   fail OPCODE off                          ... no longer
//   delay MS                                 every reply waits MS first (0: none)
//   drop [N]                                 the next N replies are not sent (default 1)
//   short N                                  the next reply is cut to N bytes
//   wrong-class                              the next reply carries another opcode
//   bad-crc | bad-sum [all]                  the next XMODEM block's check is corrupted (all: every
//                                            block and resend of the next reply)
//   nak K                                    the next K good XMODEM blocks are refused
//   vanish                                   the face closes halfway through the next reply
//   announce N                               the next reply's USB prefix announces N bytes
//   history                                  the commands answered so far, ';'-separated
// Numbers are decimal or 0x hex. Replies: "OK ..." or "ERR <why>".
#include <cstdlib>
#include <sstream>

#include "fpsynth/fpsynth.h"
#include "fpsynth/views.h"
#include "vlv100sim/reader.h"

namespace vl::v100sim {

namespace {

bool Number(const std::string& text, unsigned long max, unsigned long* out) {
  if (text.empty() || text.size() > 12) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (*end || v > max || text[0] == '-') return false;
  *out = v;
  return true;
}

// "key=value" -> value, when the word has that key.
bool Value(const std::string& word, const std::string& key, std::string* out) {
  if (word.compare(0, key.size() + 1, key + "=") != 0) return false;
  *out = word.substr(key.size() + 1);
  return true;
}

// The image centred on the reader's window, white around it.
Bytes Fit(const fpsynth::Image& img) {
  Bytes out(size_t(Reader::kWidth) * Reader::kHeight, 0xFF);
  const int dx = (img.width - Reader::kWidth) / 2, dy = (img.height - Reader::kHeight) / 2;
  for (int y = 0; y < Reader::kHeight; ++y) {
    const int sy = y + dy;
    if (sy < 0 || sy >= img.height) continue;
    for (int x = 0; x < Reader::kWidth; ++x) {
      const int sx = x + dx;
      if (sx >= 0 && sx < img.width) out[size_t(y) * Reader::kWidth + x] = img.pixels[size_t(sy) * img.width + sx];
    }
  }
  return out;
}

}  // namespace

std::string Reader::Execute(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  if (w.empty()) return "ERR empty command";
  const std::string& cmd = w[0];
  unsigned long n = 0, m = 0;
  std::string v;
  if (cmd == "touch" && w.size() == 2) {
    fpsynth::Image img;
    if (Value(w[1], "gen", &v)) {
      const size_t comma = v.find(',');
      if (comma == std::string::npos || !Number(v.substr(0, comma), 0xFFFFFFFF, &n) ||
          !Number(v.substr(comma + 1), 0xFFFFFFFF, &m))
        return "ERR touch gen=FINGER,IMPRESSION";
      img = fpsynth::ImpressionImage(n, m, {}, [&]() -> const fpsynth::Master& {
        static thread_local fpsynth::Master master;
        master = fpsynth::MakeMaster(n);
        return master;
      });
    } else if (Value(w[1], "file", &v)) {
      std::string why;
      if (!fpsynth::ReadPgm(v, &img, &why)) return "ERR " + why;
    } else {
      return "ERR touch gen=FINGER,IMPRESSION | file=PGM";
    }
    if (img.width <= 0 || img.height <= 0 || img.pixels.size() != size_t(img.width) * img.height)
      return "ERR no image";
    Touch(Fit(img));
    return "OK";
  }
  if (cmd == "lift" && w.size() == 1) {
    Lift();
    return "OK";
  }
  if (cmd == "sensor" && w.size() == 3) {
    std::string t, r;
    if (!Value(w[1], "type", &t) || !Value(w[2], "rev", &r) || !Number(t, 0xFFFF, &n) || !Number(r, 0xFFFF, &m))
      return "ERR sensor type=X rev=X";
    SetSensor(uint16_t(n), uint16_t(m));
    return "OK";
  }
  if (Value(cmd, "serial", &v) && w.size() == 1) {
    if (!Number(v, 0xFFFF, &n)) return "ERR serial=N (0..65535)";
    SetSerial(uint16_t(n));
    return "OK";
  }
  if (cmd == "fail" && w.size() == 3) {
    if (!Number(w[1], 0xFFFFFFFF, &n) || !vl::v100::FindRow(uint32_t(n))) return "ERR unknown opcode";
    if (w[2] == "off") {
      EditFaults([&](Faults& f) { f.fail.erase(uint32_t(n)); });
      return "OK";
    }
    if (!Value(w[2], "code", &v) || !Number(v, 0xFFFF, &m)) return "ERR fail OPCODE code=X";
    EditFaults([&](Faults& f) { f.fail[uint32_t(n)] = uint16_t(m); });
    return "OK";
  }
  if (cmd == "delay" && w.size() == 2 && Number(w[1], 60000, &n)) {
    EditFaults([&](Faults& f) { f.delay_ms = unsigned(n); });
    return "OK";
  }
  if (cmd == "drop" && w.size() <= 2) {
    n = 1;
    if (w.size() == 2 && !Number(w[1], 1000, &n)) return "ERR drop [N]";
    EditFaults([&](Faults& f) { f.drop = unsigned(n); });
    return "OK";
  }
  if (cmd == "short" && w.size() == 2 && Number(w[1], 0x7FFFFFFF, &n)) {
    EditFaults([&](Faults& f) { f.short_len = int(n); });
    return "OK";
  }
  if (cmd == "wrong-class" && w.size() == 1) {
    EditFaults([](Faults& f) { f.wrong_class = true; });
    return "OK";
  }
  if ((cmd == "bad-crc" || cmd == "bad-sum") && (w.size() == 1 || (w.size() == 2 && w[1] == "all"))) {
    const bool all = w.size() == 2;
    EditFaults([&](Faults& f) {
      f.bad_crc = true;
      f.bad_crc_always = all;
    });
    return "OK";
  }
  if (cmd == "nak" && w.size() == 2 && Number(w[1], 1000, &n)) {
    EditFaults([&](Faults& f) { f.nak = unsigned(n); });
    return "OK";
  }
  if (cmd == "vanish" && w.size() == 1) {
    EditFaults([](Faults& f) { f.vanish = true; });
    return "OK";
  }
  if (cmd == "announce" && w.size() == 2 && Number(w[1], 0xFFFFFFFF, &n)) {
    EditFaults([&](Faults& f) { f.announce = int64_t(n); });
    return "OK";
  }
  if (cmd == "history" && w.size() == 1) {
    std::string out = "OK ";
    for (const std::string& h : History()) out += h + ";";
    if (out.back() == ';') out.pop_back();
    return out;
  }
  return "ERR unknown command";
}

}  // namespace vl::v100sim
