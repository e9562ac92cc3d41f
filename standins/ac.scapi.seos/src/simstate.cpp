// The stand-in's state file.
#include "ac.scapi.seos/simstate.h"

#include <json/json.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "vlplatform/fileio.h"
#include "vlplatform/paths.h"

namespace seos_sim {
namespace {

// The lock lives in its own file, so the state file can be replaced by an atomic write without the
// lock following the replaced file.
std::string StatePath() { return StateDir() + "/cards.json"; }
std::string LockPath() { return StateDir() + "/cards.lock"; }
void EnsureDir();

// Two lowercase digits per byte, high half first: {0x0a, 0xff} gives "0aff". An empty vector gives
// "".
std::string Hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Accepts either case. Decoding stops at the first pair with a non-hex character and keeps the
// bytes before it, and a trailing odd digit is ignored: "0aF" gives {0x0a}.
std::vector<uint8_t> Unhex(const std::string& s) {
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int h = v(s[i]), l = v(s[i + 1]);
    if (h < 0 || l < 0) break;
    out.push_back(uint8_t(h << 4 | l));
  }
  return out;
}

// Writes every field of the state. The PIN policy is written as an array of 7 numbers and
// credential data as hex, so the file reads back through FromJson unchanged.
Json::Value ToJson(const State& s) {
  Json::Value root(Json::objectValue);
  Json::Value& readers = root["readers"] = Json::Value(Json::arrayValue);
  for (const Reader& r : s.readers) {
    Json::Value jr;
    jr["name"] = r.name;
    jr["cardPresent"] = r.cardPresent;
    const Card& c = r.card;
    Json::Value& jc = jr["card"];
    jc["identifier"] = c.identifier;
    jc["seosVersion"] = c.seosVersion;
    jc["profileVersion"] = c.profileVersion;
    jc["availableMemory"] = c.availableMemory;
    jc["usedMemory"] = c.usedMemory;
    for (uint32_t p : c.pinPolicy) jc["pinPolicy"].append(p);
    jc["factoryDefault"] = c.factoryDefault;
    jc["accessCode"] = c.accessCode;
    jc["containers"] = Json::Value(Json::arrayValue);
    for (const Container& k : c.containers) {
      Json::Value jk;
      jk["type"] = k.type;
      jk["id"] = k.id;
      jk["externalId"] = k.externalId;
      jk["label"] = k.label;
      jk["createdAt"] = k.createdAt;
      jk["createdBy"] = k.createdBy;
      jk["credentials"] = Json::Value(Json::arrayValue);
      for (const Credential& cr : k.credentials) {
        Json::Value j;
        j["type"] = cr.type;
        j["application"] = cr.application;
        j["formatVersion"] = cr.formatVersion;
        j["user"] = cr.user;
        j["domain"] = cr.domain;
        j["data"] = Hex(cr.data);
        jk["credentials"].append(j);
      }
      jc["containers"].append(jk);
    }
    readers.append(jr);
  }
  root["faults"] = Json::Value(Json::arrayValue);
  for (const Fault& f : s.faults) {
    Json::Value j;
    j["op"] = f.op;
    j["exception"] = f.exception;
    j["skip"] = f.skip;
    j["times"] = f.times;
    root["faults"].append(j);
  }
  root["noManager"] = s.noManager;
  root["history"] = Json::Value(Json::arrayValue);
  for (const std::string& h : s.history) root["history"].append(h);
  root["liveObjects"] = s.liveObjects;
  return root;
}

// A missing key or one of the wrong type gives the default, and an int outside int range gives it
// too. These defaults are zero values, not the member defaults of simstate.h: a card written
// without fields gets an empty identifier and access code and zero memory.
std::string Str(const Json::Value& v, const char* k) { return v.isObject() && v[k].isString() ? v[k].asString() : ""; }
int Int(const Json::Value& v, const char* k, int d = 0) { return v.isObject() && v[k].isInt() ? v[k].asInt() : d; }
uint32_t UInt(const Json::Value& v, const char* k) { return v.isObject() && v[k].isUInt() ? v[k].asUInt() : 0; }
bool Bool(const Json::Value& v, const char* k) { return v.isObject() && v[k].isBool() && v[k].asBool(); }
const Json::Value& Arr(const Json::Value& v, const char* k) {
  static const Json::Value empty(Json::arrayValue);
  return v.isObject() && v[k].isArray() ? v[k] : empty;
}

// Starts from an empty state. A missing type reads as 0 for containers and credentials, while a
// fault without times gets 1, the same as Fault's default, so it fires once.
void FromJson(const Json::Value& root, State& s) {
  s = State{};
  for (const Json::Value& jr : Arr(root, "readers")) {
    Reader r;
    r.name = Str(jr, "name");
    r.cardPresent = Bool(jr, "cardPresent");
    const Json::Value& jc = jr.isObject() ? jr["card"] : Json::Value::nullSingleton();
    Card& c = r.card;
    c.identifier = Str(jc, "identifier");
    c.seosVersion = Str(jc, "seosVersion");
    c.profileVersion = Str(jc, "profileVersion");
    c.availableMemory = UInt(jc, "availableMemory");
    c.usedMemory = UInt(jc, "usedMemory");
    const Json::Value& pp = Arr(jc, "pinPolicy");
    // Missing or non-numeric entries become 0, and entries past the seventh are ignored.
    for (Json::ArrayIndex i = 0; i < 7; ++i) c.pinPolicy[i] = i < pp.size() && pp[i].isUInt() ? pp[i].asUInt() : 0;
    c.factoryDefault = Bool(jc, "factoryDefault");
    c.accessCode = Str(jc, "accessCode");
    for (const Json::Value& jk : Arr(jc, "containers")) {
      Container k;
      k.type = Int(jk, "type");
      k.id = Str(jk, "id");
      k.externalId = Str(jk, "externalId");
      k.label = Str(jk, "label");
      k.createdAt = Str(jk, "createdAt");
      k.createdBy = Str(jk, "createdBy");
      for (const Json::Value& j : Arr(jk, "credentials")) {
        Credential cr;
        cr.type = Int(j, "type");
        cr.application = Str(j, "application");
        cr.formatVersion = Int(j, "formatVersion");
        cr.user = Str(j, "user");
        cr.domain = Str(j, "domain");
        cr.data = Unhex(Str(j, "data"));
        k.credentials.push_back(cr);
      }
      c.containers.push_back(k);
    }
    s.readers.push_back(r);
  }
  for (const Json::Value& j : Arr(root, "faults")) {
    Fault f;
    f.op = Str(j, "op");
    f.exception = Str(j, "exception");
    f.skip = Int(j, "skip");
    f.times = Int(j, "times", 1);
    s.faults.push_back(f);
  }
  s.noManager = Bool(root, "noManager");
  for (const Json::Value& h : Arr(root, "history"))
    if (h.isString()) s.history.push_back(h.asString());
  s.liveObjects = Int(root, "liveObjects");
}

// The caller must hold the lock. A missing or empty file is the empty state and counts as success;
// a parse failure returns false with out left empty. Edit ignores this result, so an unparsable
// file is overwritten by fn applied to an empty state.
bool ReadUnlocked(State& out) {
  out = State{};
  std::ifstream in(StatePath(), std::ios::binary);
  if (!in) return true;
  std::ostringstream text;
  text << in.rdbuf();
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  Json::Value root;
  std::string s = text.str(), err;
  if (s.empty()) return true;
  if (!r->parse(s.data(), s.data() + s.size(), &root, &err)) return false;
  FromJson(root, out);
  return true;
}

// Errors are ignored here; a failure then shows up when the lock or the write fails.
void EnsureDir() {
  std::error_code ec;
  std::filesystem::create_directories(StateDir(), ec);
}

}  // namespace

// The Card defaults plus one Static (type 3) container with fixed metadata and no credentials.
Card FactoryCard() {
  Card c;
  Container k;
  k.type = 3;
  k.id = "static-1";
  k.externalId = "ext-1";
  k.label = "Static";
  k.createdAt = "2026-01-01T00:00:00Z";
  k.createdBy = "factory";
  c.containers.push_back(k);
  return c;
}

// Under the run folder, so each run folder has its own simulated readers and cards.
std::string StateDir() { return vl::paths::RunDir() + "/seos"; }

// Takes the lock with the shared option, which Edit does not set. A lock that fails or times out
// returns false before anything is read.
bool Load(State& out) {
  vl::fs::FileLock lock;
  EnsureDir();
  vl::fs::FileLock::Options o;
  o.shared = true;
  o.timeoutMs = vl::fs::LockTimeoutMs();
  if (lock.Lock(LockPath(), o) != 0) return false;
  return ReadUnlocked(out);
}

// One lock is held across the read, fn and the write, so edits from several processes happen one
// after another and none overwrites another's changes.
bool Edit(const std::function<void(State&)>& fn) {
  EnsureDir();
  vl::fs::FileLock lock;
  vl::fs::FileLock::Options o;
  o.timeoutMs = vl::fs::LockTimeoutMs();
  if (lock.Lock(LockPath(), o) != 0) return false;
  State s;
  ReadUnlocked(s);
  fn(s);
  Json::StreamWriterBuilder w;
  w["indentation"] = " ";
  std::string text = Json::writeString(w, ToJson(s));
  vl::fs::AtomicWriteOptions wo;
  wo.sync = false;  // run-folder state of simulated cards
  // Returns true only when the atomic write reports 0; otherwise fn's changes are lost, and Step
  // reports that as SeosStorageException.
  return vl::fs::WriteFileAtomic(StatePath(), text.data(), text.size(), wo) == 0;
}

}  // namespace seos_sim
