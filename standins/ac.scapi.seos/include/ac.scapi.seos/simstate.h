// The simulated readers and cards of the card SDK stand-in, shared by every process of a
// root: one JSON file under the run folder (<run>/seos/cards.json), read and replaced
// under the flock of <run>/seos/cards.lock. Tests write it (Edit) to set up readers,
// cards and fault switches, and read it back to see the cards, the history of SDK calls
// and the count of live SDK objects.
//
// Fault switches: when the SDK reaches operation `op` (the names are those in the
// history, e.g. "session.updateCard") for the (skip+1)-th time, it throws a new
// `exception` (a class name of seos.h), or with "remove" takes the card out of its
// reader first and throws CardNotPresentException. `times` hits fire (-1: every one).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace seos_sim {

struct Credential {
  int type = 1;
  std::string application;
  int formatVersion = 0;
  std::string user, domain;
  std::vector<uint8_t> data;
};

struct Container {
  int type = 3;
  std::string id, externalId, label, createdAt, createdBy;
  std::vector<Credential> credentials;
};

struct Card {
  std::string identifier = "0102030405060708";
  std::string seosVersion = "1.0", profileVersion = "1.0";
  uint32_t availableMemory = 4096, usedMemory = 0;
  uint32_t pinPolicy[7] = {8, 4, 0, 0, 0, 4, 0};  // max, min, alpha, lower, non-alpha, numeric, upper
  bool factoryDefault = true;
  std::string accessCode = "00000000";  // the factory's, until changed
  std::vector<Container> containers;
};

struct Reader {
  std::string name;
  bool cardPresent = false;
  Card card;
};

struct Fault {
  std::string op;
  std::string exception;  // a class name, or "remove"
  int skip = 0;
  int times = 1;
};

struct State {
  std::vector<Reader> readers;
  std::vector<Fault> faults;
  bool noManager = false;  // ISeosManager::get answers null
  std::vector<std::string> history;
  int liveObjects = 0;  // card and session objects and what they own
};

// A factory card with one empty Static container.
Card FactoryCard();

std::string StateDir();
// Reads the state (an absent file is the empty state); false for a file that does not
// parse (out is then the empty state).
bool Load(State& out);
// Locks, reads, applies fn, writes back. False when the lock or the write failed.
bool Edit(const std::function<void(State&)>& fn);

}  // namespace seos_sim
