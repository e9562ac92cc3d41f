// The scoring service stand-in (vlbehavioservice/vlbehavioservice.h).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "vlbehavioservice/vlbehavioservice.h"
#include "vlcommon/commodule.h"
#include "vlplatform/comobj.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"

namespace {

// Scripts and history are shared by every object of every process of the root.
std::mutex g_fileLock;

// Directory under the platform state directory that holds the "script" file read by ReadScript and
// the "history" file appended by History; it is rebuilt on each call.
std::string Dir() { return vl::paths::StateDir() + "/" + kBehavioServiceDir; }

std::string HrText(HRESULT hr) {
  char b[16];
  // Sixteen bytes fit "0x", eight hex digits and the terminator, since the value is cast to
  // unsigned first.
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(hr));
  return b;
}

void History(const std::string& line) {
  // One line per call, written under the same lock that ReadScript holds, so an append never
  // interleaves with a script rewrite in this process.
  std::lock_guard g(g_fileLock);
  // Creating the directory first lets the very first call on a fresh state directory succeed.
  std::filesystem::create_directories(Dir());
  std::ofstream(Dir() + "/history", std::ios::app) << line << "\n";
}

// Parsed script; every field keeps its default when its key is absent. hasInit separates "no init
// line" from a scripted S_OK.
struct Script {
  bool hasInit = false;
  HRESULT init = S_OK;
  std::vector<double> scores;
  int trained = -1;  // -1: by the session count
  HRESULT result = S_OK;
  std::string resultText;
  bool adapt = true;
};

// Reads the script; with takeScore the first scripted score is taken out of the file.
Script ReadScript(bool takeScore, double* taken) {
  std::lock_guard g(g_fileLock);
  Script s;
  std::ifstream in(Dir() + "/script");
  std::vector<std::string> lines;
  bool took = false;
  // Each line is "key rest" with leading spaces of rest trimmed; for init, trained, result and
  // adapt a later line overrides an earlier one, while score lines add to one list.
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string key;
    ls >> key;
    std::string rest;
    std::getline(ls, rest);
    rest.erase(0, rest.find_first_not_of(' '));
    if (key == "init") {
      s.hasInit = true;
      // Read as hex with or without a 0x prefix; text that does not parse gives 0, which is S_OK.
      s.init = static_cast<HRESULT>(std::strtoul(rest.c_str(), nullptr, 16));
    } else if (key == "score") {
      std::istringstream list(rest);
      for (std::string v; std::getline(list, v, ',');)
        if (!v.empty()) s.scores.push_back(std::strtod(v.c_str(), nullptr));
      if (takeScore && !s.scores.empty() && !took) {
        took = true;
        *taken = s.scores.front();
        std::string left;
        // The remaining values are rewritten by std::to_string with six decimals: "score 0.5,0.8"
        // becomes "score 0.800000" after 0.5 is taken.
        for (size_t i = 1; i < s.scores.size(); ++i) left += (i > 1 ? "," : "") + std::to_string(s.scores[i]);
        // When the taken value was the only one, the line is dropped, so the next call takes from
        // the next score line.
        if (!left.empty()) lines.push_back("score " + left);
        continue;
      }
    } else if (key == "trained") {
      s.trained = std::atoi(rest.c_str());
    } else if (key == "result") {
      size_t sp = rest.find(' ');
      // "result <hex> <text>": without a space the whole rest is the code and the text is empty.
      s.result = static_cast<HRESULT>(std::strtoul(rest.substr(0, sp).c_str(), nullptr, 16));
      s.resultText = sp == std::string::npos ? "" : rest.substr(sp + 1);
    } else if (key == "adapt") {
      s.adapt = std::atoi(rest.c_str()) != 0;
    }
    lines.push_back(line);
  }
  // The file is rewritten only when a score was taken; writing a new file and renaming it over the
  // old one replaces the script whole.
  if (took) {
    std::ofstream out(Dir() + "/script.new");
    for (auto& l : lines) out << l << "\n";
    out.close();
    std::filesystem::rename(Dir() + "/script.new", Dir() + "/script");
  }
  return s;
}

DWORD TrainingSessions() {
  // n starts at 5 and keeps that value unless the registry read sets it; a stored 0 becomes 1, so
  // one session then counts as trained.
  DWORD n = 5;
  vl::RegGetDword(vl::HKEY_LOCAL_MACHINE, kBehavioServiceKey, u"TrainingSessions", n);
  return n ? n : 1;
}

// Text form: "S<sessions>|key=mean;key=mean", produced by FormatRecord and read by ParseRecord.
struct Record {
  long sessions = 0;
  std::map<std::string, double> means;
};

bool ParseRecord(const std::string& text, Record& r) {
  r = Record{};
  // Empty text is a new record with zero sessions. "S3|a=120;b=95.5" gives 3 sessions with means
  // a=120 and b=95.5.
  if (text.empty()) return true;
  if (text[0] != 'S') return false;
  size_t bar = text.find('|');
  if (bar == std::string::npos) return false;
  char* end = nullptr;
  r.sessions = std::strtol(text.c_str() + 1, &end, 10);
  // The count must end exactly at the first '|', which rejects "S|" and "S3x|".
  if (end != text.c_str() + bar || r.sessions < 0) return false;
  std::istringstream list(text.substr(bar + 1));
  for (std::string item; std::getline(list, item, ';');) {
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    r.means[item.substr(0, eq)] = std::strtod(item.c_str() + eq + 1, nullptr);
  }
  return true;
}

// Means are written with three decimals in sorted key order, so a parse and format round trip
// rounds each mean to 0.001.
std::string FormatRecord(const Record& r) {
  std::string s = "S" + std::to_string(r.sessions) + "|";
  bool first = true;
  for (auto& [k, m] : r.means) {
    char v[32];
    std::snprintf(v, sizeof v, "%.3f", m);
    s += (first ? "" : ";") + k + "=" + v;
    first = false;
  }
  return s;
}

// Capture form: "key:ms,key:ms". A later duplicate key overwrites an earlier one, and an empty
// capture fails.
bool ParseCapture(const std::string& text, std::map<std::string, double>& out) {
  out.clear();
  std::istringstream list(text);
  for (std::string item; std::getline(list, item, ',');) {
    size_t colon = item.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    char* end = nullptr;
    double ms = std::strtod(item.c_str() + colon + 1, &end);
    // Rejects an empty number, text after the number, and negative times.
    if (end == item.c_str() + colon + 1 || *end || ms < 0) return false;
    out[item.substr(0, colon)] = ms;
  }
  return !out.empty();
}

// A null BSTR becomes an empty string, which ParseRecord accepts as a new record.
std::string U8(BSTR b) { return b ? vl::U8(std::u16string_view(b, SysStringLen(b))) : std::string(); }

class CVLBehavioService : public vl::ComClass<CVLBehavioService, VLBehavioService2> {
 public:
  static HRESULT UpdateRegistry(bool bRegister) {
    if (!bRegister) return vl::UnregisterInprocServer(CLSID_VLBehavioService);
    CVLComModule* m = CVLComModule::Instance();
    if (!m) return E_UNEXPECTED;
    return vl::RegisterInprocServer(CLSID_VLBehavioService, m->ModulePath(), u"Behavioural scoring service");
  }

  HRESULT Init(void*) override {
    Script s = ReadScript(false, nullptr);
    // With no init line Init succeeds; a scripted failure is stored for GetLastError.
    HRESULT hr = s.hasInit ? s.init : S_OK;
    if (FAILED(hr)) SetError(hr, "the service is not ready");
    History("Init -> " + HrText(hr));
    return hr;
  }
  HRESULT Reserved4() override { return E_NOTIMPL; }

  HRESULT Process(BSTR capture, BSTR* userRecord, double* score, LONG* trained, HRESULT* result) override {
    // Past this check the call always returns S_OK; the outcome of the scoring goes to *result.
    if (!userRecord || !score || !trained || !result) return E_POINTER;
    double scripted = -1;
    // One scripted score is consumed on every call, including calls that then fail.
    Script s = ReadScript(true, &scripted);
    const std::string cap = U8(capture), before = U8(*userRecord);
    *score = 0;
    *trained = 0;
    *result = S_OK;
    Record r;
    std::map<std::string, double> timings;
    if (FAILED(s.result)) {
      *result = s.result;
      SetError(s.result, s.resultText);
    } else if (!ParseCapture(cap, timings)) {
      *result = E_INVALIDARG;
      SetError(E_INVALIDARG, "the capture is not a timing list");
    } else if (!ParseRecord(before, r)) {
      *result = E_INVALIDARG;
      SetError(E_INVALIDARG, "the user record does not read");
    } else {
      double sum = 0;
      int common = 0;
      for (auto& [k, t] : timings) {
        auto it = r.means.find(k);
        if (it == r.means.end()) continue;
        // Each shared key adds its relative difference: t=110 against mean 100 adds 10/110≈0.091,
        // so a single shared key scores about 0.909. Keys on only one side are ignored.
        sum += std::fabs(t - it->second) / std::max({t, it->second, 1.0});
        ++common;
      }
      *score = common ? std::max(0.0, 1.0 - sum / common) : 0.0;
      // A scripted score replaces the computed one only on the success path.
      if (scripted >= 0) *score = scripted;
      if (s.adapt) {
        for (auto& [k, t] : timings) {
          auto it = r.means.find(k);
          // Running mean over sessions: mean 100 after 3 sessions and t=120 give (300+120)/4 =
          // 105; a new key starts at its timing.
          r.means[k] = it == r.means.end() ? t : (it->second * r.sessions + t) / (r.sessions + 1);
        }
        // The increment counts this call toward the training threshold checked below: with the
        // default of 5, the fifth adapting call reports trained unless the script sets trained.
        ++r.sessions;
        const std::u16string next = vl::W(FormatRecord(r));
        // The caller's record is freed and replaced; with adapt 0 it is left untouched.
        SysFreeString(*userRecord);
        *userRecord = SysAllocStringLen(next.data(), static_cast<UINT>(next.size()));
      }
      *trained = s.trained >= 0 ? s.trained : (r.sessions >= static_cast<long>(TrainingSessions()) ? 1 : 0);
    }
    char line[64];
    std::snprintf(line, sizeof line, " -> %.3f %d ", *score, static_cast<int>(*trained));
    History("Process " + cap + " [" + before + "]" + line + HrText(*result));
    return S_OK;
  }

  HRESULT GetLastError(BSTR* text, HRESULT* result) override {
    if (!text || !result) return E_POINTER;
    // A stored error stays until a later failure replaces it, because SetError is only called on
    // failures; with none stored, *result keeps the caller's value.
    std::lock_guard g(m_lock);
    const std::u16string t = vl::W(m_errorText);
    *text = SysAllocStringLen(t.data(), static_cast<UINT>(t.size()));
    if (FAILED(m_error)) *result = m_error;
    History("GetLastError -> " + HrText(*result) + " " + m_errorText);
    return S_OK;
  }

  HRESULT GetTrainingCount(BSTR userRecord, LONG* count, HRESULT* result) override {
    if (!count || !result) return E_POINTER;
    Record r;
    *result = S_OK;
    *count = 0;
    const std::string text = U8(userRecord);
    // A null or empty record reads as zero sessions with S_OK.
    if (ParseRecord(text, r)) {
      *count = static_cast<LONG>(r.sessions);
    } else {
      *result = E_INVALIDARG;
      SetError(E_INVALIDARG, "the user record does not read");
    }
    History("GetTrainingCount [" + text + "] -> " + std::to_string(*count));
    return S_OK;
  }

 private:
  void SetError(HRESULT hr, const std::string& text) {
    std::lock_guard g(m_lock);
    m_error = hr;
    m_errorText = text;
  }
  std::mutex m_lock;
  HRESULT m_error = S_OK;
  std::string m_errorText;
};

}  // namespace

CVLComModule _Module(GUID_NULL, u"vlbehavioservice");
VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)
VL_OBJECT_ENTRY_AUTO(CLSID_VLBehavioService, CVLBehavioService)
