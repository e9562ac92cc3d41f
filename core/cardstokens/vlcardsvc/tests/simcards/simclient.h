// Test-side client of the simulated providers: the module loaded in this process (the
// engine under test loads the same file, so both see one state).
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <string>

#include "simcards.h"

namespace vltest {

class SimCards {
 public:
  explicit SimCards(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) return;
    control_ = reinterpret_cast<PFN_VLSimCardsControl>(dlsym(handle_, "VLSimCardsControl"));
    free_ = reinterpret_cast<PFN_VLSimCardsFree>(dlsym(handle_, "VLSimCardsFree"));
  }
  ~SimCards() {
    if (handle_) dlclose(handle_);
  }
  SimCards(const SimCards&) = delete;
  SimCards& operator=(const SimCards&) = delete;
  bool Ok() const { return control_ && free_; }

  Json::Value Do(const Json::Value& cmd) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    char* reply = control_(Json::writeString(w, cmd).c_str());
    Json::Value out;
    Json::CharReaderBuilder r;
    std::string errs;
    std::unique_ptr<Json::CharReader> reader(r.newCharReader());
    const std::string text = reply ? reply : "";
    free_(reply);
    reader->parse(text.data(), text.data() + text.size(), &out, &errs);
    EXPECT_TRUE(out["ok"].asBool()) << text;
    return out;
  }
  // {"op":op, key: value, ...} from pairs.
  Json::Value Op(const char* op, std::initializer_list<std::pair<const char*, Json::Value>> args = {}) {
    Json::Value cmd;
    cmd["op"] = op;
    for (const auto& [k, v] : args) cmd[k] = v;
    return Do(cmd);
  }
  void Fire(int event, const std::string& reader, const std::string& card = "", bool sync = false) {
    Op("fire", {{"event", event}, {"reader", reader}, {"card", card}, {"sync", sync}});
    if (!sync) Op("drain");
  }
  // Calls of a method in the history (all, with an empty name).
  int Count(const std::string& method) {
    const Json::Value h = Op("history")["calls"];
    int n = 0;
    for (const auto& c : h) n += method.empty() || c["m"].asString() == method;
    return n;
  }
  // Calls into card objects.
  int CardCalls() {
    const Json::Value h = Op("history")["calls"];
    int n = 0;
    for (const auto& c : h) n += c["m"].asString().rfind("card.", 0) == 0;
    return n;
  }

 private:
  void* handle_ = nullptr;
  PFN_VLSimCardsControl control_ = nullptr;
  PFN_VLSimCardsFree free_ = nullptr;
};

}  // namespace vltest
